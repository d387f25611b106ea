"""Random and malformed frames on raw sockets to the real `zento serve`: garbage bytes, lengths that
announce more than comes (or more than any frame may hold), msgpack values of every shape, requests
of odd shapes and for names that are not commands, counts and lengths past the frame's end, deep
nesting, broken extensions. A whole frame gets an error reply or its connection closed; the server
goes on serving: a canary client is answered throughout and a new client logs in afterwards.

The normal run sends 150 frames; `make stress` 3,000."""
import collections
import random
import socket
import struct

import msgpack
import pytest

from canary import Canary
from serving import ADMIN_PASSWORD

WAIT = 5.0  # s a whole frame may take to be answered
NAMES = ["query", "login", "help", "system", "shutdown", "_admit", "__init__", "__class__", "_server",
         "build", "run", "feed", "", "x" * 5000, "query\x00", "Query"]


def framed(body):
    return struct.pack(">I", len(body)) + body


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False, 0, -1, 2**63 - 1, -2**63, 2**64 - 1, 1.5, float("nan")])
    if kind == 2:
        return "".join(chr(rng.randrange(1, 0x3000)) for _ in range(rng.randrange(20)))
    if kind == 3:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
    if kind == 4:
        return msgpack.ExtType(rng.choice([1, 2, 3, 99, 127]), bytes(rng.randrange(256) for _ in range(rng.randrange(30))))
    if kind == 5:
        return rng.choice(NAMES)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {random_value(rng, 4) if rng.random() < 0.2 else rng.choice(NAMES): random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def array_ext(dtype, shape, data):
    """A numpy array extension as the wire writes it, with whatever extents and bytes given."""
    head = bytes([len(dtype)]) + dtype.encode() + bytes([len(shape)])
    return msgpack.ExtType(1, head + b"".join(struct.pack("<Q", n) for n in shape) + data)


def whole_frame(rng):
    """(what, frame bytes) of a frame sent whole."""
    choice = rng.randrange(9)
    if choice == 0:
        return "random value", framed(msgpack.packb(random_value(rng), use_bin_type=True))
    if choice == 1:
        request = [rng.choice([0, 1, 2, 3, -1, "0", None]), random_value(rng), rng.choice(NAMES),
                   random_value(rng), random_value(rng)]
        return "request of odd shape", framed(msgpack.packb(request[:rng.randrange(1, 7)], use_bin_type=True))
    if choice == 2:
        return "request for a name", framed(msgpack.packb([0, rng.randrange(2**32), rng.choice(NAMES), [], {}]))
    if choice == 3:
        depth = rng.choice([100, 600, 5000, 200_000])
        return f"nested {depth} deep", framed(b"\x91" * depth + b"\xc0")
    if choice == 4:  # counts and lengths far past the frame's end
        head = rng.choice([b"\xdd\xff\xff\xff\xff", b"\xdf\xff\xff\xff\xff", b"\xdb\xff\xff\xff\xff",
                           b"\xc6\xff\xff\xff\xff", b"\xc9\xff\xff\xff\xff\x01", b"\x95\x00\x01\xa5query\xdd\x7f\xff\xff\xff"])
        return "count past the end", framed(head + b"abc")
    if choice == 5:
        ext = rng.choice([array_ext("<f8", [10**12], b""), array_ext("<f8", [2, 2], b"\x00" * 8),
                          array_ext("|O", [1], b"\x00" * 8), array_ext("<f8", [1] * 70, b"\x00" * 8),
                          array_ext("x" * 200, [1], b""), msgpack.ExtType(2, b"junk"), msgpack.ExtType(1, b"")])
        return "broken extension", framed(msgpack.packb([0, 1, "query", [ext], {}]))
    if choice == 6:
        return "truncated msgpack", framed(msgpack.packb([0, 1, "query", ["Q0.setting.pi_amp"], {}])[:-3])
    if choice == 7:
        return "empty frame", framed(b"")
    return "garbage", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))


def cut_frame(rng):
    """(what, bytes) announcing more than is sent; the client then leaves."""
    length = rng.choice([100, 1 << 20, 0xFFFFFFFF, 0x7FFFFFFF])
    return "announces more than comes", struct.pack(">I", length) + b"\x95" * rng.randrange(50)


def send(port, data, whole):
    """What became of the bytes: "reply", "closed" or (for a whole frame) "silent"."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
        hello = raw.recv(4)
        raw.recv(struct.unpack(">I", hello)[0])
        raw.sendall(data)
        if not whole:
            return "left"
        try:
            return "reply" if raw.recv(4) else "closed"
        except (ConnectionResetError, BrokenPipeError):
            return "closed"
        except socket.timeout:
            return "silent"


@pytest.mark.parametrize("frames", [pytest.param(3000, marks=pytest.mark.stress), 150])
def test_malformed_frames_get_an_error_or_a_closed_connection_and_serving_goes_on(serve, frames):
    served = serve()
    served.connect().adduser("carl", "lab", "pw-c", role="guest")
    canary = Canary(served.connect("carl", "pw-c"))
    canary.start()
    rng, outcomes, silent = random.Random(frames), collections.Counter(), []
    for _ in range(frames):
        whole = rng.random() < 0.9
        what, data = whole_frame(rng) if whole else cut_frame(rng)
        outcome = send(served.port, data, whole)
        outcomes[outcome] += 1
        if outcome == "silent" and what != "garbage":  # garbage may announce a length still to come
            silent.append(what)
    canary.stop()

    print(f"\n{frames} frames: {dict(outcomes)}; canary {canary.asked} answers, slowest {canary.slowest:.2f} s")
    assert served.process.poll() is None and canary.failures == []
    assert silent == []
    assert served.connect("admin", ADMIN_PASSWORD).system() == "lab"
