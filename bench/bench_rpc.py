"""Remote calls over 127.0.0.1: kybo.Server/kybo.connect against a pyzmq REQ/REP server with
msgpack doing the same in Python. Each server runs in a process of its own; the client is this
process. Two loads: a small call (two ints in, one int out) and a reply holding an 8 MB float64
array (the baseline sends it as dtype, shape and bytes, and reads it back with np.frombuffer
without copying)."""
import statistics
import subprocess
import sys
import time

import msgpack
import numpy as np
import zmq

import kybo

REPEAT = 7
SMALL_CALLS = 2000
ARRAY_CALLS = 5
ARRAY = np.random.default_rng(7).random(1 << 20)   # 8 MB


class Target:
    def add(self, a, b):
        return a + b

    def array(self):
        return ARRAY


def pack_array(value):
    if isinstance(value, np.ndarray):
        return {"dtype": value.dtype.str, "shape": value.shape, "data": value.tobytes()}
    raise TypeError(type(value).__name__)


def unpack_array(value):
    if isinstance(value, dict) and "dtype" in value:
        return np.frombuffer(value["data"], dtype=value["dtype"]).reshape(value["shape"])
    return value


def serve_zmq():
    target = Target()
    socket = zmq.Context().socket(zmq.REP)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    print("ready", port, flush=True)
    while True:
        method, args = msgpack.unpackb(socket.recv())
        if method == "stop":
            socket.send(msgpack.packb(None))
            return
        result = getattr(target, method)(*args)
        socket.send(msgpack.packb(result, default=pack_array))


def serve_ours():
    with kybo.Server(Target(), "Bench", port=0) as server:
        print("ready", server.port, flush=True)
        sys.stdin.read()


class ZmqClient:
    def __init__(self, port):
        self.socket = zmq.Context().socket(zmq.REQ)
        self.socket.connect(f"tcp://127.0.0.1:{port}")

    def call(self, method, *args):
        self.socket.send(msgpack.packb([method, args]))
        return unpack_array(msgpack.unpackb(self.socket.recv()))


def start(kind):
    process = subprocess.Popen([sys.executable, __file__, kind], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[1])


def timed(fn, count):
    start_ = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - start_) / count


def compare(name, unit, scale, ours, baseline, count):
    pairs = [(timed(ours, count), timed(baseline, count)) for _ in range(REPEAT)]
    mine = statistics.median(p[0] for p in pairs)
    theirs = statistics.median(p[1] for p in pairs)
    print(f"{name}: ours {mine * scale:.1f} {unit}, baseline {theirs * scale:.1f} {unit}, "
          f"ratio {theirs / mine:.2f}")


def main():
    ours_process, ours_port = start("serve-ours")
    zmq_process, zmq_port = start("serve-zmq")
    try:
        proxy = kybo.connect("Bench", port=ours_port)
        baseline = ZmqClient(zmq_port)
        assert proxy.add(2, 3) == baseline.call("add", 2, 3) == 5
        assert np.array_equal(proxy.array(), baseline.call("array"))
        compare("small call round trip", "us", 1e6, lambda: proxy.add(1, 2),
                lambda: baseline.call("add", 1, 2), SMALL_CALLS)
        compare("8 MB array reply", "ms", 1e3, proxy.array, lambda: baseline.call("array"),
                ARRAY_CALLS)
        baseline.call("stop")
        proxy.close()
    finally:
        ours_process.stdin.close()
        ours_process.wait(10)
        zmq_process.wait(10)


if __name__ == "__main__":
    if sys.argv[1:] == ["serve-ours"]:
        serve_ours()
    elif sys.argv[1:] == ["serve-zmq"]:
        serve_zmq()
    else:
        main()
