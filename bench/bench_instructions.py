"""Instructions, time stamps and digests against the same work written in plain Python (with the
same argument checks), on the per-step path: construction, ordering, stamping and the pickle
round trip that every hop between worker processes makes."""
import hashlib
import pickle
import statistics
import time
import timeit

from orvane.bases import Instruction, hexdigest, timestamp


def py_timestamp(moment=0.0):
    moment = float(moment) or time.time()
    millis = "%.3f" % (moment - int(moment))
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(moment))) + "." + millis[2:]


class PyInstruction:
    def __init__(self, tid, sid, cache, method="", extra=None, jump=None, name="", user="", priority=0):
        extra = {} if extra is None else extra
        jump = [] if jump is None else jump
        if type(method) is not str or type(name) is not str or type(user) is not str:
            raise TypeError("method, name and user must be str")
        if type(extra) is not dict or type(jump) is not list:
            raise TypeError("extra must be dict and jump list")
        self.tid, self.name, self.user, self.priority = int(tid), name, user, int(priority)
        self.system, self.ctime = "", time.time_ns()
        self.sid, self.cache, self.method, self.extra, self.jump = int(sid), cache, method, extra, jump
        self.debug = False
        self.lifetime, self.duration, self.exception = {}, {}, {}

    def timestamp(self, when="put", moment=0.0):
        self.lifetime[when] = py_timestamp(moment)

    def __lt__(self, other):
        if self.priority < other.priority:
            return True
        if self.priority == other.priority:
            if self.ctime < other.ctime:
                return True
            if self.ctime == other.ctime:
                return self.sid < other.sid
        return False


def median_seconds(fn, number, repeat=7):
    return statistics.median(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, baseline):
    print(f"{name}: ours {ours * 1e9:.0f} ns, baseline {baseline * 1e9:.0f} ns, "
          f"ratio {baseline / ours:.2f}")


def stamped(kind):
    step = kind(3, 1, [1.5, 2.5], "measure", {"gain": 2})
    for label in ["Ready->I", "Ready...", "Stage->I", "Stage->X", "Stage->O"]:
        step.timestamp(label)
    return step


def main():
    report("Instruction()", median_seconds(lambda: Instruction(1, 2, [1], "run"), 100_000),
           median_seconds(lambda: PyInstruction(1, 2, [1], "run"), 100_000))
    a, b = Instruction(1, 1, []), Instruction(1, 2, [])
    b.ctime = a.ctime
    pa, pb = PyInstruction(1, 1, []), PyInstruction(1, 2, [])
    pb.ctime = pa.ctime
    report("Instruction < (same age)", median_seconds(lambda: a < b, 500_000),
           median_seconds(lambda: pa < pb, 500_000))
    report("Instruction.timestamp()", median_seconds(lambda: a.timestamp("x"), 100_000),
           median_seconds(lambda: pa.timestamp("x"), 100_000))
    ours, base = stamped(Instruction), stamped(PyInstruction)
    report("pickle round trip, 5 stamps", median_seconds(lambda: pickle.loads(pickle.dumps(ours)), 50_000),
           median_seconds(lambda: pickle.loads(pickle.dumps(base)), 50_000))
    report("timestamp(moment)", median_seconds(lambda: timestamp(1714563902.5), 100_000),
           median_seconds(lambda: py_timestamp(1714563902.5), 100_000))
    report("hexdigest", median_seconds(lambda: hexdigest("alice:secret"), 100_000),
           median_seconds(lambda: hashlib.md5("alice:secret".encode()).hexdigest(), 100_000))


if __name__ == "__main__":
    main()
