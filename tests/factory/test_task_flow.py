"""A task's road through a running factory: submit, run, the pipeline's worker processes, the
recorder, the data file, the record index, the registry's git history and the message queues."""
import sqlite3
import subprocess
import time

import h5py
import numpy as np
import pytest

from labserver import SYSTEM, USER, settled, task, wait_until


def read_group(server, tid):
    file, group = server.track(tid)["file"].rsplit(":", 1)
    with h5py.File(file, "r") as f:
        return {key: f[group][key][()] for key in f[group]}


def log_text(server):
    """The server's log as written, line ends included."""
    return "".join(open(p, newline="").read() for p in (server.home / "log").glob("*.log"))


def test_one_task_from_submit_to_file_index_commit_and_queues(server):
    server.submit(task(1, [0.5, 1.5, 2.5]))
    assert list(server.msgqueue())[0]["status"] == "Pending"
    wait_until(lambda: settled(server, 1))

    assert server.track(1)["status"] == "Archived"
    stored = read_group(server, 1)
    np.testing.assert_array_equal(stored["y"].ravel(), [1.0, 3.0, 5.0])
    np.testing.assert_array_equal(stored["y2"].ravel(), [1.0, 9.0, 25.0])

    index = sqlite3.connect(server.home / "checkpoint.db")
    query = "SELECT tid, name, user, system, status FROM task"
    wait_until(lambda: index.execute(query).fetchall()[0][-1] != "Running")
    assert index.execute(query).fetchall() == [(1, "Sweep:/Q0", USER, SYSTEM, "Finished")]

    log = subprocess.run(["git", "log", "--format=%s"], cwd=server.home / "cfg",
                         capture_output=True, text=True, check=True).stdout.split()
    assert log[0] == "Task[1]"

    entries = list(server.msgqueue())
    assert [e["step"] for e in entries] == [0, 0, 1, 2, -1]  # submit, then one per result
    assert entries[-2] == {"tid": 1, "name": "Sweep:/Q0", "user": USER, "priority": 0,
                           "system": SYSTEM, "status": "Running", "size": 3, "step": 2,
                           "past": entries[-2]["past"], "left": 0.0, "percent": 100}
    assert list(server.msgqueue("admin"))[-4:] == entries[-4:]
    assert server.progress()["status"] == "Archived"
    assert server.getid() == 1
    assert server.getid(full=True)[1] == server.recorder.vault[1]()
    assert server.getid(tid=1) is True and server.getid(tid=2) is False
    assert server.manager["index"] == 4 and server.manager["ready"] == 0

    loaded = server.load(1)
    np.testing.assert_array_equal(loaded["data"]["y"].ravel(), [1.0, 3.0, 5.0])
    assert server.load(99).startswith("Failed to load 99")


def test_progress_pops_the_users_entries_and_profile_holds_step_lifetimes(server):
    server.submit(task(1, [1.0, 2.0]))
    wait_until(lambda: settled(server, 1))
    popped = [server.progress(USER) for _ in range(4)]
    assert [p["status"] for p in popped] == ["Pending", "Running", "Running", "Running"]
    assert server.progress(USER) is None
    profile = server.progress(profile=True)
    assert sorted(profile) == [-1, 0, 1] and "Scale->X" in profile[0]


def test_a_closed_gate_holds_the_next_task_until_proceed(server):
    server.proceed(False)
    server.submit(task(1, [1.0]))
    time.sleep(0.5)
    assert server.track(1)["status"] == "Pending" and server.runs == []
    server.proceed()
    wait_until(lambda: settled(server, 1))
    assert server.runs == [1]


def test_waiting_tasks_run_by_priority_and_a_mutex_task_holds_the_gate(make_server):
    server = make_server()
    server.proceed(False)
    server.submit(task(1, [1.0], priority=1))
    server.submit(task(2, [1.0], priority=0))
    server.proceed()
    wait_until(lambda: settled(server, 1) and settled(server, 2))
    assert server.runs == [2, 1]


def test_cancel_a_pending_task_skips_it(server):
    server.proceed(False)
    server.submit(task(1, [1.0]))
    assert server.cancel(1).startswith("Task(1) canceled!")
    assert server.track(1)["status"] == "Canceled"
    server.proceed()
    server.submit(task(2, [1.0]))
    wait_until(lambda: settled(server, 2))
    assert server.runs == [2]
    assert server.cancel(1).startswith("No need to cancel[1]: already Canceled!")


def test_cancel_a_running_task_clears_its_steps_and_lets_the_next_run(server):
    server.submit(task(1, np.arange(200.0), wait=0.02))
    server.submit(task(2, [1.0, 2.0]))
    wait_until(lambda: server.track(1)["status"] == "Running" and server.recorder.vault[1].step > 2)
    assert server.cancel(1) == "Ready for next task!"
    wait_until(lambda: settled(server, 2))
    assert server.track(1)["status"] == "Canceled"
    assert server.track(2)["status"] == "Archived"
    assert list(server.msgqueue())[-1]["status"] in ("Archived", "Running")


def test_a_failing_step_is_reported_once_and_the_task_still_saves(server):
    server.submit(task(1, [1.0, "boom", 3.0]))
    wait_until(lambda: settled(server, 1))
    text = log_text(server)
    assert "Error Stream ---> 1@1\r\n  --->\tScale: cannot scale boom" in text
    # The final step took the report with it into the save; nothing is left for error().
    assert server.error() == ""


def test_error_returns_the_stored_report_once(server):
    server.manager["error"] = "report"
    assert server.error() == "report"
    assert server.error() == ""


def test_fetch_reads_memory_and_queues_the_write(server):
    server.proceed(False)
    server.submit(task(1, [1.0]))
    assert server.fetch(1) == "No data found for Task[1][!n]!!!"
    assert server.scheduler.result.get(timeout=1) == ["fetch", 1, 0, {}, 0, True]


def test_feed_of_an_unregistered_task_registers_it(server, tmp_path):
    from labserver import LabServer
    step = LabServer.instruction(task(5, []), 0, {"x": 1.0}, SYSTEM)
    server.proceed(False)  # keep the loops off the task while we look
    server.feed(step, 0)
    assert server.recorder.vault[5].size == 1
    text = log_text(server)
    assert "Task['5'] not submitted, random task will be generated!" in text


def test_a_request_the_recorder_refuses_is_answered_and_the_finishing_loop_goes_on(server):
    assert server.load(10**30).startswith("Failed to read: ")
    assert server.fth.is_alive() and server.load(0) == []


def test_execute_refuses_a_request_nobody_serves_and_the_loop_ignores_one_put_anyway(server):
    with pytest.raises(ValueError, match="Unknown request 'erase': the finishing loop serves "
                                         "save, read, fetch, insert, replace"):
        server.execute("erase", 1)
    server.scheduler.result.put(["erase", 1])
    server.scheduler.result.put([None])
    assert server.load(0) == [] and server.fth.is_alive()


def test_waitfor_answers_server_not_ready_once_the_state_is_gone(server):
    server.manager.clear()
    assert server.waitfor() == "server not ready!"


@pytest.mark.parametrize("call, message", [
    (lambda s: s.submit(task(1, [1.0]), keep="no"), "keep"),
    (lambda s: s.feed(None, "x"), "wait"),
    (lambda s: s.reset("1", {}), "tid"),
    (lambda s: s.reset(1, []), "meta"),
    (lambda s: s.execute(3), "operation"),
    (lambda s: s.cancel(status=None), "status"),
    (lambda s: s.load(1, "all"), "limit"),
    (lambda s: s.build("Scale", []), "stages"),
])
def test_wrong_kinds_name_the_argument(server, call, message):
    with pytest.raises(TypeError, match=f"Argument '{message}' has incorrect type"):
        call(server)
