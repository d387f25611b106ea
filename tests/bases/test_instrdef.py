import heapq
import pickle
import random
import subprocess
import sys
import time

import pytest

from orvane.bases import Dummy, Finish, Identity, Instruction, Start, timestamp

KINDS = [Instruction, Dummy, Finish, Start]


@pytest.mark.parametrize("kind", KINDS)
def test_construction_sets_every_field(kind):
    cache, extra, jump = {"x": [1, 2]}, {"gain": 2}, ["Stage1"]
    before = time.time_ns()
    step = kind(4, 7, cache, "measure", extra, jump, "scan", "alice", 2)
    assert isinstance(step, Instruction) and isinstance(step, Identity)
    assert before <= step.ctime <= time.time_ns()
    fields = {k: v for k, v in vars(step).items() if k != "ctime"}
    assert fields == {
        "tid": 4, "name": "scan", "user": "alice", "priority": 2, "system": "", "sid": 7,
        "cache": cache, "method": "measure", "extra": extra, "jump": jump, "debug": False,
        "lifetime": {}, "duration": {}, "exception": {}}
    assert step.cache is cache and step.extra is extra and step.jump is jump
    assert step("ignored", any=1) == {"tid": 4, "name": "scan", "user": "alice", "priority": 2, "system": ""}


def test_defaults_are_fresh_containers_and_numbers_convert():
    a, b = Finish(3.0, 0.0, []), Finish(3, 0, [])
    assert (a.tid, a.sid, a.method, a.name, a.user, a.priority) == (3, 0, "", "", "", 0)
    assert type(a.tid) is int and type(a.sid) is int
    for field in ["extra", "jump", "lifetime", "duration", "exception"]:
        assert getattr(a, field) is not getattr(b, field)
    assert Instruction(1, 2, cache=None, priority=True).cache is None


@pytest.mark.parametrize("call, message", [
    (lambda: Instruction(1, 2), r"^Instruction\.__init__\(\) takes at least 4 positional arguments \(3 given\)$"),
    (lambda: Instruction(tid=1), r"^Instruction\.__init__\(\) takes at least 4 positional arguments \(2 given\)$"),
    (lambda: Dummy(*range(10)), r"^Instruction\.__init__\(\) takes at most 10 positional arguments \(11 given\)$"),
    (lambda: Instruction("1", 2, []), r"^Argument 'tid' has incorrect type \(expected int, got str\)$"),
    (lambda: Instruction(1, None, []), r"^Argument 'sid' has incorrect type \(expected int, got NoneType\)$"),
    (lambda: Instruction(1, 2, [], method=None), r"^Argument 'method' has incorrect type \(expected str, got NoneType\)$"),
    (lambda: Instruction(1, 2, [], extra=None), r"^Argument 'extra' has incorrect type \(expected dict, got NoneType\)$"),
    (lambda: Instruction(1, 2, [], jump=("a",)), r"^Argument 'jump' has incorrect type \(expected list, got tuple\)$"),
    (lambda: Instruction(1, 2, [], name=b"n"), r"^Argument 'name' has incorrect type \(expected str, got bytes\)$"),
    (lambda: Instruction(1, 2, [], priority="0"), r"^Argument 'priority' has incorrect type \(expected int, got str\)$"),
    (lambda: Instruction(1, 2, []).timestamp(1), r"^Argument 'when' has incorrect type \(expected str, got int\)$"),
    (lambda: Instruction(1, 2, []).timestamp("put", "now"), r"^Argument 'moment' has incorrect type \(expected float, got str\)$"),
])
def test_wrong_arguments_are_refused(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_timestamp_keeps_the_latest_text_per_label():
    step = Start(1, 0, [])
    step.timestamp("Ready->I", 1714563902.5)
    step.timestamp("Ready->I", 1714563903)
    step.timestamp()
    assert list(step.lifetime) == ["Ready->I", "put"]
    assert step.lifetime["Ready->I"] == timestamp(1714563903)
    assert step.lifetime["put"][:16] == timestamp()[:16]


def made(priority, sid, ctime):
    step = Instruction(1, sid, [], priority=priority)
    step.ctime = ctime
    return step


@pytest.mark.parametrize("a, b, a_less, b_less", [
    (made(0, 5, 10), made(1, 0, 1), True, False),    # priority decides over time and step
    (made(1, 5, 1), made(1, 0, 2), True, False),     # then the creation time
    (made(1, 1, 3), made(1, 2, 3), True, False),     # then the step
    (made(1, 2, 3), made(1, 2, 3), False, False),    # all equal: neither is less
])
def test_ordering_by_priority_then_time_then_step(a, b, a_less, b_less):
    assert (a < b, b < a) == (a_less, b_less)
    assert a != b and a == a  # identity equality only


def test_steps_of_one_burst_leave_a_heap_in_build_order():
    steps = [Instruction(9, sid, []) for sid in range(50)] + [Finish(9, 50, [], priority=-1)]
    heap = steps[:]
    random.Random(1).shuffle(heap)
    heapq.heapify(heap)
    taken = [heapq.heappop(heap) for _ in range(len(steps))]
    assert taken == [steps[-1]] + steps[:-1]


def test_comparing_with_something_without_the_fields_fails():
    with pytest.raises(AttributeError, match="sid"):
        made(1, 1, 3) < type("Bare", (), {"priority": 1, "ctime": 3})()
    with pytest.raises(AttributeError, match="priority"):
        Instruction(1, 1, []) < object()


def test_instructions_pickle_by_reference_into_a_fresh_interpreter():
    steps = [kind(2, i, {"v": [1.5]}, "run", {"k": 1}, ["S"], "n", "u", 3) for i, kind in enumerate(KINDS)]
    for step in steps:
        step.timestamp("Ready->I")
        step.duration["S"] = 0.25
        step.exception["S"] = "Failed to run"
        step.debug = True
    code = ("import pickle, sys; steps = pickle.loads(sys.stdin.buffer.read()); "
            "sys.stdout.buffer.write(pickle.dumps([(type(s).__qualname__, vars(s), s < s) for s in steps]))")
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(steps), capture_output=True,
                         check=True).stdout
    assert pickle.loads(out) == [(type(s).__qualname__, vars(s), False) for s in steps]
    assert [type(pickle.loads(pickle.dumps(s))) for s in steps] == KINDS
