import multiprocessing
import threading
import time

import pytest

from orvane.bases import Dummy, Finish, Instruction
from orvane.executor import Executor
from orvane.pipeline import Pipeline, Stage
from orvane.service import Service


class Compile(Service):
    def __init__(self, offset=0):
        super().__init__("ThreadPoolExecutor", 1)
        self.offset = offset

    def execute(self, instruction={}):
        pass

    def work(self, cache):
        return [x + self.offset for x in cache]


class Measure(Compile):
    def work(self, cache):
        self.finished = True
        return [x * 10 for x in cache]


@pytest.fixture
def pipeline(shared, reap):
    made = []

    def build(stages, isize=1):
        state, lock = shared
        line = Pipeline(isize, lock, state)
        if stages:
            line.initialize(stages)
            reap([e for executors in line.pool for e in executors])
        made.append(line)
        return line
    return build


def test_stages_are_wired_output_to_input(pipeline, shared):
    line = pipeline([Stage(Compile, 2, 1, (5,)), Stage(Measure, 1, 1)])
    first, second = line.pool
    assert [e.index for e in first] == [0, 1] and [e.name for e in second] == ["Measure"]
    assert all(e.iqueue is line.iqueue and e.args == (5,) for e in first)
    assert second[0].iqueue is first[0].rqueue is first[1].rqueue and second[0].rqueue is line.rqueue
    assert first[0].current is first[1].current and first[0].next.value == 1 and second[0].next.value == 1
    assert (shared[0]["Compile"], shared[0]["Measure"]) == (2, 1)
    assert not any(e.is_alive() for e in first + second)


def test_stages_of_one_class_name_share_one_count(pipeline, shared):
    line = pipeline([Stage(Compile, 2), Stage(Compile, 3)])
    assert shared[0]["Compile"] == 3 and line.pool[0][0].next.value == 3


def test_a_pipeline_runs_instructions_then_winds_down_stage_by_stage(pipeline, shared, capfd):
    state, _ = shared
    line = pipeline([Stage(Compile, 2, 1, (1,)), Stage(Measure, 1, 1)])
    line.power()
    steps = [Instruction(7, sid, [sid], "work") for sid in range(100)]
    feeder = threading.Thread(target=lambda: [line.put(s) for s in steps])
    feeder.start()
    results = [line.result() for _ in steps]
    feeder.join()
    assert sorted(r.sid for r in results) == list(range(100))
    assert all(r.cache == [(r.sid + 1) * 10] for r in results)
    labels = ["Compile->I", "Compile->X", "Compile->O", "Measure->I", "Measure->X", "Measure->O", "Result"]
    assert all(list(r.lifetime) == labels and set(r.duration) == {"Com", "Mea"} for r in results)
    assert state["ready"] == 100

    for _ in range(2):
        line.put(Finish(0, -1, []))
    last = line.result()
    assert type(last) is Finish and "Measure->I" in last.lifetime
    for executors in line.pool:
        for executor in executors:
            executor.join(20)
            assert executor.exitcode == 0
    assert state["status"] == "SHUTDOWN"
    out = capfd.readouterr().out
    assert out.count("Shutting down the Compile") == 2 and out.count("Shutting down the Measure") == 1


def test_power_off_terminates_and_joins_every_executor(pipeline):
    line = pipeline([Stage(Compile, 2), Stage(Measure, 1)])
    line.power("on")
    executors = [e for stage in line.pool for e in stage]
    assert all(e.is_alive() for e in executors)
    line.power("off")
    assert all(not e.is_alive() and e.exitcode is not None for e in executors)


def test_clear_drops_one_task_and_returns_the_others(pipeline, capsys):
    line = pipeline([], isize=5)
    steps = [Instruction(tid, sid, []) for sid, tid in enumerate([5, 7, 5])]
    for step in steps:
        line.put(step)
    started = time.monotonic()
    [kept] = line.clear(5.0)
    assert (kept.tid, kept.sid) == (7, 1) and time.monotonic() - started >= 2.9
    assert capsys.readouterr().out == "Clear 0 for 5\nClear 2 for 5\n"


def test_result_before_initialize_is_a_dummy_at_once(pipeline):
    line = pipeline([])
    started = time.monotonic()
    answer = line.result()
    assert time.monotonic() - started < 5
    assert type(answer) is Dummy and (answer.tid, answer.sid, answer.cache) == (-1, -1, [-1])
    assert line.rqueue is None


@pytest.mark.parametrize("call, message", [
    (lambda s: Pipeline("1", s[1], s[0]), "Argument 'isize' has incorrect type (expected int, got str)"),
    (lambda s: Pipeline(1, s[1], s[0]).clear(None), "Argument 'tid' has incorrect type (expected int, got NoneType)"),
    (lambda s: Pipeline(1, s[1], s[0]).power(0), "Argument 'status' has incorrect type (expected str, got int)"),
    (lambda s: Stage(Compile, "2"), "Argument 'nprocess' has incorrect type (expected int, got str)"),
])
def test_wrong_kinds_are_refused(shared, call, message):
    with pytest.raises(TypeError) as caught:
        call(shared)
    assert str(caught.value) == message
