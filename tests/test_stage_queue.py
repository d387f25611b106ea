import multiprocessing
import queue
import threading
import time

import numpy as np
import pytest

from orvane.bases import Dummy, Finish, Instruction, Start
from orvane.pipeline import StageQueue


class Custom:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Custom) and other.value == self.value


class MyStep(Instruction):
    pass


def attributes(item):
    return {key: value.tolist() if isinstance(value, np.ndarray) else value for key, value in vars(item).items()}


CACHES = [
    [1, -2**63, 2**63 - 1, 0.1, float("inf"), "text ✓", b"\x00raw", None, True, False],
    {"nested": {"list": [1, [2, [3]]], "tuple": (1, "a")}, (1, 2): "tuple key", 3: "int key"},
    {"big": 2**70},                            # beyond 64 bits: goes pickled
    {"custom": Custom(5)},                     # an object of its own: goes pickled
    {"surrogate": "\ud800"},                   # a text UTF-8 cannot hold: goes pickled
    [],
]


@pytest.mark.parametrize("kind", [Instruction, Dummy, Finish, Start, MyStep])
@pytest.mark.parametrize("cache", CACHES)
def test_items_come_back_as_they_went(kind, cache):
    q = StageQueue(1)
    step = kind(7, 3, cache, "work", {"factor": 2}, ["Skip"], "task", "user", 4)
    step.timestamp("Ready->I")
    step.system, step.debug, step.duration["Com"] = "sys", True, 0.5
    q.put(step)
    back = q.get(timeout=5)
    assert type(back) is kind and attributes(back) == attributes(step) and back is not step


@pytest.mark.parametrize("value", [
    np.arange(12, dtype=np.int16).reshape(3, 4), np.zeros((2, 0, 3)), np.array(5.5),
    np.linspace(0, 1, 7)[::2],                 # not contiguous
    np.array([1 + 2j], dtype=">c16"), np.array([True, False]), np.float32(1.25), np.uint64(2**64 - 1),
    np.array(["a", "b"]),                      # not numeric: goes pickled
])
def test_numpy_values_keep_dtype_shape_and_values(value):
    q = StageQueue()
    q.put(Instruction(1, 0, {"v": value}))
    back = q.get(timeout=5).cache["v"]
    assert type(back) is type(value) and back.dtype == value.dtype and np.shape(back) == np.shape(value)
    assert np.array_equal(back, value)
    if isinstance(back, np.ndarray) and back.size:
        back.flat[0] = back.flat[-1]           # writable, as unpickled arrays are


def test_the_queue_interface_of_multiprocessing():
    q = StageQueue(2)
    assert q.maxsize == 2 and q.empty() and not q.full() and not q._poll(0.01)
    q.put("any picklable object")
    q.put_nowait({"a": 1})
    assert q.full() and q.qsize() == 2 and q._poll()
    with pytest.raises(queue.Full):
        q.put(3, timeout=0.05)
    with pytest.raises(queue.Full):
        q.put(3, block=False)
    assert q.get() == "any picklable object" and q.get_nowait() == {"a": 1}
    started = time.monotonic()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.1)
    assert time.monotonic() - started >= 0.1
    with pytest.raises(queue.Empty):
        q.get(block=False)
    unbounded = StageQueue(0)
    for i in range(1000):
        unbounded.put_nowait(i)
    assert unbounded.maxsize == 0 and unbounded.qsize() == 1000 and not unbounded.full()


def test_an_item_that_cannot_travel_is_refused_at_once():
    q = StageQueue(1)
    with pytest.raises(TypeError, match="cannot pickle"):
        q.put(Instruction(1, 0, [threading.Lock()]))
    assert q.empty()


def _echo(inbox, outbox):
    while True:
        item = inbox.get()
        outbox.put(item)
        if isinstance(item, Finish):
            return


def test_forked_processes_pass_items_both_ways_and_a_waiting_put_is_woken():
    there, back = StageQueue(1), StageQueue(1)
    child = multiprocessing.get_context("fork").Process(target=_echo, args=(there, back))
    child.start()
    try:
        steps = [Instruction(1, sid, {"x": np.full(1000, sid)}) for sid in range(200)]
        feeder = threading.Thread(target=lambda: [there.put(s) for s in steps + [Finish(1, -1, [])]])
        feeder.start()
        got = [back.get(timeout=10) for _ in range(201)]
        feeder.join()
        assert [g.sid for g in got] == list(range(200)) + [-1]
        assert all((g.cache["x"] == g.sid).all() for g in got[:-1])
    finally:
        child.join(10)
        child.kill()


def test_a_wait_lets_other_threads_run():
    q = StageQueue(1)
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)])
    ticker.start()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.3)
    ticker.join()
    assert len(ticks) == 20
