"""The progress watcher and process, driven by hand: the loops are not started, results are put
straight into the pipeline's output."""
import json
import re

import numpy as np
import pytest

from labserver import SYSTEM, USER, Measure, Scale, task
from orvane.bases import Dummy, Instruction
from orvane.factory import MANAGER
from orvane.pipeline import Stage


@pytest.fixture
def idle(make_server):
    """A server whose shared state and pipeline queues exist but whose loops and workers don't."""
    server = make_server(build=False)
    for key, value in MANAGER.items():
        server.manager[key] = value
    server.pipeline.initialize([Stage(Scale, 1, 1), Stage(Measure, 1, 1)])
    return server


def result(tid, sid, cache=None, user=USER, **fields):
    step = Instruction(tid, sid, {"y": np.array([1.0])} if cache is None else cache, "execute",
                       name="Sweep:/Q0", user=user)
    step.system = SYSTEM
    for name, value in fields.items():
        setattr(step, name, value)
    return step


def running(server, tid, size):
    server.submit(task(tid, []))
    server.reset(tid, {"system": SYSTEM})
    server.recorder.vault[tid].size = size


def watch(server, item):
    server.pipeline.rqueue.put(item)
    server.manager["ready"] = 1
    return server._watch()


def last_progress_line(server):
    lines = [line for p in (server.home / "log").glob("*.log") for line in p.read_text().splitlines()]
    return [line for line in lines if "\U0001F464" in line][-1], lines


def test_nothing_ready_or_a_dummy_is_idle(idle):
    assert idle._watch() is False
    assert watch(idle, Dummy(-1, -1, [-1])) is False
    assert idle.manager["index"] == 0


def test_a_result_is_recorded_counted_and_reported(idle):
    running(idle, 1, 10)
    idle.recorder.vault[1].step = 3
    idle.signal = type("Signal", (), {"set": lambda self: setattr(self, "hit", True)})()
    assert watch(idle, result(1, 3, duration={"Sca": 0.25, "Mea": 1.5})) is None
    assert idle.manager["index"] == 1 and idle.manager["ready"] == 0
    assert idle.signal.hit
    entry = list(idle.msgqueue())[-1]
    assert entry["step"] == 3 and entry["size"] == 10 and entry["percent"] == 40
    assert list(idle.msgqueue("admin"))[-1] == entry == idle.account.msgqueue("runtime")
    line, _ = last_progress_line(idle)
    assert re.search(r"\U0001F464 u1  \U0001F4E6 1  \U0001F194 1  \U0001F6A6 0  \u23F3 40%\(  3/ 10\)  "
                     r"[\U0001F550-\U0001F567] *\d+\.\d{3}/ *\d+\.\d{3}  \U0001F3ED 0\.250 \u25b8 1\.500"
                     r"  \U0001F4BB \(\d+\.\d+, \d+\.\d+\)$", line), line
    assert len(idle.memory(-1)) == 1


@pytest.mark.parametrize("setup, error, shown", [
    (lambda s: None, "KeyError@ETA: 5", "100%(  2/  1)"),
    (lambda s: running(s, 5, 10), "ZeroDivisionError@ETA: float division by zero", "100%(  2/ 10)"),
])
def test_an_estimate_that_cannot_be_made_is_logged_and_shown_as_done(idle, setup, error, shown):
    setup(idle)
    watch(idle, result(5, 2, "a cache that cannot be recorded"))
    line, lines = last_progress_line(idle)
    assert any(error in entry for entry in lines)
    assert shown in line and " 0.000/" in line


def test_a_user_without_a_queue_is_still_counted_and_reported_to_admin(idle):
    running(idle, 1, 2)
    watch(idle, result(1, 0, user="ghost"))
    assert idle.manager["index"] == 1
    assert list(idle.msgqueue("admin"))[-1]["user"] == "ghost"


def test_progress_before_any_step_reported_is_none(idle):
    assert idle.progress() is None
    assert idle.getid() == "server not ready!"


def test_sid_zero_starts_a_new_profile_and_late_steps_leave_it(idle):
    running(idle, 1, 30)
    idle.account.msgqueue("profile")[99] = "old"
    watch(idle, result(1, 0, lifetime={"a": "t0"}))
    watch(idle, result(1, 21, lifetime={"b": "t21"}))
    profile = idle.progress(profile=True)
    assert list(profile) == [0] and profile[0]["a"] == "t0" and "Result" in profile[0]


def test_process_records_debug_information(idle):
    running(idle, 1, 2)
    idle.process(result(1, 0, {"y": np.array([1.0]), "extra": {"x": 1}, "raw": {"r": 2}},
                        debug=True, duration={"a": 0.5}))
    idle.process(result(1, 1, {"y": np.array([2.0]), "extra": {"x": 1}}))
    assert idle.track(1, 0) == {"brief": {"a": 0.5}, "x": 1}
    assert idle.track(1, 1) == {}
    assert idle.track(1, 0, raw=True) == {"r": 2}


def test_process_reports_the_errors_of_a_step(idle):
    running(idle, 9, 5)
    idle.process(result(9, 3, exception={"E1": "bad"}))
    assert idle.manager["error"] == "Error Stream ---> 3@9\r\n  --->\tE1: bad"
    idle.process(result(9, 4, "not a dict"))
    assert "SaveOrRecord" in idle.manager["error"]


@pytest.mark.parametrize("cache, answer", [
    (["value"], "value"),
    ({"first": [1, 2]}, [1, 2]),
    ([], "Read or Write Failed: no valid command found!"),
])
def test_a_direct_answer_goes_to_the_waiting_client(idle, cache, answer):
    idle.manager["pipeline"] = True
    idle.process(result(-1, 0, cache))
    assert idle.manager["waiter"] == answer
    assert idle.waitfor() == answer
    assert idle.manager["pipeline"] is False and idle.manager["waiter"] is None


def test_the_memory_log_is_dumped_and_emptied(idle):
    idle.account.msgqueue("memory")["20261212 10:00:00"] = [1.0, 2.0]
    assert idle.memory(-2) is None
    assert idle.memory(-1) == {}
    (dump,) = (idle.home / "log" / "memory").glob("*.json")
    assert json.loads(dump.read_text()) == {"20261212 10:00:00": [1.0, 2.0]}
    own, available = idle.memory()
    assert own > 0 and available > 0
    with pytest.raises(ProcessLookupError):
        idle.memory(2**22 + 12345)


def test_memory_with_children_adds_the_workers(make_server):
    server = make_server()
    assert server.memory(children=True)[0] > server.memory()[0]
