import multiprocessing
import os
import queue
import signal
import threading
import time

import pytest

from orvane.bases import Finish, Instruction
from orvane.executor import Executor
from orvane.pipeline import StageQueue
from orvane.service import Service


class Scaler(Service):
    def execute(self, instruction={}):
        pass

    def scale(self, cache, factor=2):
        self.finished = bool(cache) and cache[0] >= 100
        if factor == 0:
            raise ValueError("factor must not be 0")
        return [x * factor for x in cache]

    def lock(self, cache):
        return threading.Lock()  # cannot leave the process


class Scanner(Scaler):  # shares the first three letters with Scaler
    pass


def make_stage(shared, kind=Scaler, count=1, following=1, capacity=0, queues=multiprocessing.Queue):
    """count executors of one stage over real queues and counters, not started."""
    state, lock = shared
    state[kind.__name__] = count
    inbox, outbox = queues(), queues(capacity)
    current, following = multiprocessing.Value("i", count), multiprocessing.Value("i", following)
    executors = [Executor(i, kind, state, lock, inbox, outbox, current, following) for i in range(count)]
    return executors, inbox, outbox, current


@pytest.fixture
def stage(shared, reap):
    def start(**options):
        executors, inbox, outbox, current = make_stage(shared, **options)
        reap(executors)
        for executor in executors:
            executor.start()
        return executors, inbox, outbox, current
    return start


def test_construction_keeps_its_parts_and_takes_the_service_name(shared):
    [executor], inbox, outbox, current = make_stage(shared)
    assert isinstance(executor, multiprocessing.Process) and not executor.daemon
    assert (executor.name, executor.index, executor.executor, executor.args) == ("Scaler", 0, Scaler, ())
    assert executor.iqueue is inbox and executor.rqueue is outbox and executor.current is current
    assert executor.manager is shared[0] and executor.lock is shared[1]


def test_execute_stores_the_result_or_records_the_error(shared):
    [executor], *_ = make_stage(shared)
    executor.service = Scaler()
    extra = {"factor": 3}
    step = Instruction(1, 0, [1, 2], "scale", extra)
    assert executor.execute(step) is step and step.cache == [3, 6] and extra == {"factor": 3}
    cases = [("scale", {"factor": 0}, "factor must not be 0"),
             ("missing", {}, "'Scaler' object has no attribute 'missing'"),
             ("scale", {"colour": 1}, "Scaler.scale() got an unexpected keyword argument 'colour'"),
             ("", {}, "'Scaler' object has no attribute ''")]
    for method, extra, text in cases:
        step = Instruction(1, 0, [1], method, extra)
        executor.execute(step)
        assert step.cache == [1] and step.exception["Scaler"].endswith(text)
    step = Instruction(1, 0, [1], "scale")
    step.extra = [1]  # not a mapping
    executor.execute(step)
    assert step.cache == [1] and "Scaler" in step.exception


def test_instructions_are_executed_jumped_stamped_and_counted(stage, shared):
    [executor], inbox, outbox, _ = stage()
    plain = Instruction(1, 0, [1], "scale")
    jumped = Instruction(1, 1, [1], "scale", jump=["Scaler"])
    failing = Instruction(1, 2, [1], "scale", {"factor": 0})
    finished = Instruction(1, 3, [100], "scale")
    for step in [plain, jumped, failing, finished]:
        inbox.put(step)
    out = [outbox.get(timeout=10) for _ in range(4)]
    assert [s.cache for s in out] == [[2], [1], [1], [200]]
    assert list(out[0].lifetime) == ["Scaler->I", "Scaler->X", "Scaler->O"]
    assert list(out[0].duration) == ["Sca"] and out[0].duration["Sca"] >= 0 and out[0].exception == {}
    assert list(out[1].lifetime) == ["Scaler->I", "Scaler->O"] and out[1].duration == {}
    assert out[2].exception == {"Scaler": "factor must not be 0"}
    assert shared[0]["ready"] == 1  # only the step handed on while the service was finished


def test_a_result_that_cannot_travel_is_the_stages_error(stage):
    [executor], inbox, outbox, _ = stage(queues=StageQueue)
    inbox.put(Instruction(1, 0, [1], "lock"))
    inbox.put(Instruction(1, 1, [1], "scale"))
    failed, next_one = outbox.get(timeout=10), outbox.get(timeout=10)
    assert failed.cache == [1] and "cannot pickle" in failed.exception["Scaler"]
    assert next_one.cache == [2] and executor.is_alive()


def test_finish_winds_down_a_stage_and_passes_on_once(stage, shared, capfd):
    executors, inbox, outbox, current = stage(count=3, following=2)
    for _ in range(3):
        inbox.put(Finish(0, 0, []))
    for executor in executors:
        executor.join(20)
        assert executor.exitcode == 0
    passed = [outbox.get(timeout=5) for _ in range(2)]
    assert all(type(p) is Finish and "Scaler->I" in p.lifetime for p in passed)
    with pytest.raises(queue.Empty):
        outbox.get(timeout=0.2)
    assert current.value == 3  # reset from the shared state for a later run
    assert shared[0]["status"] == "SHUTDOWN"


def test_pending_holds_instructions_back_until_running(stage, shared):
    state, _ = shared
    state["status"] = "PENDING"
    _, inbox, outbox, _ = stage()
    inbox.put(Instruction(1, 0, [1], "scale"))
    with pytest.raises(queue.Empty):
        outbox.get(timeout=0.5)
    state["status"] = "RUNNING"
    assert outbox.get(timeout=10).cache == [2]


def test_canceling_drops_input_until_it_has_been_silent(stage, shared):
    state, _ = shared
    state["status"] = "CANCELING"
    _, inbox, outbox, _ = stage()
    for sid in range(3):
        inbox.put(Instruction(1, sid, [1], "scale"))
    time.sleep(0.5)
    state["status"] = "RUNNING"
    inbox.put(Instruction(1, 3, [1], "scale"))  # within the 3 s of the discard wait: dropped
    time.sleep(3.5)
    inbox.put(Instruction(1, 4, [1], "scale"))
    assert outbox.get(timeout=10).sid == 4
    with pytest.raises(queue.Empty):
        outbox.get(timeout=0.2)


def test_something_that_is_not_an_instruction_ends_the_process_with_an_error(stage, shared, capfd):
    [executor], inbox, _, current = stage()
    inbox.put({"tid": 1})
    executor.join(20)
    assert executor.exitcode == 1 and current.value == 1
    assert "AttributeError" in capfd.readouterr().err


def test_an_interrupt_stops_in_order_without_counting_down(stage, shared):
    [executor], inbox, outbox, current = stage()
    inbox.put(Instruction(1, 0, [1], "scale"))
    assert outbox.get(timeout=10).cache == [2]
    os.kill(executor.pid, signal.SIGINT)
    executor.join(20)
    assert executor.exitcode == 0 and current.value == 1
    assert shared[0]["status"] == "SHUTDOWN"
    with pytest.raises(queue.Empty):
        outbox.get(timeout=0.2)


def test_is_active_reports_the_process_state(stage, capsys):
    [executor], *_ = stage()
    executor.is_active()
    executor.terminate()
    executor.join(10)
    executor.is_active()
    assert capsys.readouterr().out == "Scaler is running!\nScaler is terminated!\n"
