import queue
import threading
import time

import pytest

from orvane.bases import Instruction, ZentoTask
from orvane.queues import PriorityQueue, Queue
from orvane.scheduler import ZentoScheduler


@pytest.fixture
def scheduler():
    return ZentoScheduler()


def test_queues_are_made_once_of_the_right_kinds(scheduler):
    assert type(scheduler.queue()) is PriorityQueue and scheduler.queue() is scheduler.queue("task")
    assert type(scheduler.queue("inst")) is PriorityQueue and scheduler.queue("inst") is not scheduler.queue()
    assert type(scheduler.result) is Queue and scheduler.result is scheduler.result
    assert scheduler.result not in (scheduler.queue(), scheduler.queue("inst"))
    with pytest.raises(AttributeError):
        scheduler.result = Queue()


def test_tasks_come_out_by_priority_then_age(scheduler):
    tasks = [ZentoTask(tid, {}, priority=p) for tid, p in [(1, 2), (2, 0), (3, 1), (4, 1)]]
    for task in tasks:
        assert scheduler.put(task) is None
    assert [scheduler.get().tid for _ in tasks] == [2, 3, 4, 1]


def test_instructions_come_out_by_priority_time_and_step(scheduler):
    steps = [Instruction(5, sid, [], priority=1) for sid in range(5)] + [Instruction(6, 0, [], priority=0)]
    steps[3].ctime = steps[4].ctime = steps[0].ctime - 1  # same age: the step decides
    for step in reversed(steps):
        scheduler.put(step, "inst")
    assert [(s.tid, s.sid) for s in (scheduler.get("inst") for _ in steps)] == [
        (6, 0), (5, 3), (5, 4), (5, 0), (5, 1), (5, 2)]


@pytest.mark.parametrize("qtype, reported", [((), "task"), (("task",), "task"), (("inst",), "inst"),
                                             (("result",), "inst"), (("",), "inst")])
def test_only_task_selects_the_task_queue(scheduler, qtype, reported):
    scheduler.put(ZentoTask(1, {}))
    for sid in range(3):
        scheduler.put(Instruction(1, sid, []), "inst")
    expected = {"task": 1, "inst": 3}[reported]
    assert scheduler.count(*qtype) == expected and scheduler.empty(*qtype) is False
    assert scheduler.queue(*qtype) is scheduler.queue(reported)


def test_clear_defaults_to_the_instruction_queue(scheduler):
    for tid in [1, 2, 1]:
        scheduler.put(ZentoTask(tid, {}))
        scheduler.put(Instruction(tid, 0, []), "inst")
    scheduler.clear(1)
    assert scheduler.count("inst") == 1 and scheduler.count() == 3
    scheduler.clear(1, "", "task")
    assert [scheduler.get().tid for _ in range(scheduler.count())] == [2]
    scheduler.clear()
    assert scheduler.empty("inst") and scheduler.count("inst") == 0


def test_get_with_a_timeout_gives_up_with_empty(scheduler):
    started = time.monotonic()
    with pytest.raises(queue.Empty):
        scheduler.get("inst", 0.1)
    assert time.monotonic() - started >= 0.09
    with pytest.raises(queue.Empty):
        scheduler.get(timeout=0)


def test_get_waits_for_an_item_from_another_thread(scheduler):
    step = Instruction(1, 0, [])
    threading.Timer(0.05, scheduler.put, args=(step, "inst")).start()
    assert scheduler.get("inst", 5) is step
    scheduler.result.put(["save", 1])
    assert scheduler.result.get(timeout=1) == ["save", 1]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get("inst", "1"), "Argument 'timeout' has incorrect type (expected float, got str)"),
    (lambda s: s.count(None), "Argument 'qtype' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.put(ZentoTask(1, {}), 1), "Argument 'qtype' has incorrect type (expected str, got int)"),
    (lambda s: s.clear("1"), "Argument 'tid' has incorrect type (expected int, got str)"),
    (lambda s: s.clear(1, 2), "Argument 'user' has incorrect type (expected str, got int)"),
    (lambda s: s.put(), "ZentoScheduler.put() takes at least 1 positional argument (0 given)"),
    (lambda s: ZentoScheduler(1), "ZentoScheduler.__init__() takes exactly 0 positional arguments (1 given)"),
])
def test_wrong_arguments_are_refused(scheduler, call, message):
    with pytest.raises(TypeError) as caught:
        call(scheduler)
    assert str(caught.value) == message
    assert scheduler.empty() and scheduler.empty("inst")


def test_items_that_cannot_be_ordered_fail_in_the_priority_queue(scheduler):
    scheduler.put(type("NoAge", (), {"priority": 0})())
    with pytest.raises(AttributeError, match="ctime"):
        scheduler.put(ZentoTask(1, {}))
