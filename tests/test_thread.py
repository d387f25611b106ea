import multiprocessing
import threading
import time

import pytest

import kybo
from orvane.thread import MonitorProcess, MonitorThread


class Factory:
    """What a monitor thread uses of its parent: manager, log, home and shutdown()."""

    def __init__(self, home, manager=None):
        self.manager = manager if manager is not None else {"status": "RUNNING"}
        self.log = kybo.ZentoPrint("Factory")
        self.home = home
        self.shutdowns = 0

    def shutdown(self):
        self.shutdowns += 1
        self.manager["status"] = "SHUTDOWN"


def scripted(parent, results):
    """A loop target that returns the given results one by one, then shuts the parent down."""
    calls = []

    def target():
        calls.append(time.monotonic())
        if len(calls) > len(results):
            parent.manager["status"] = "SHUTDOWN"
            return None
        return results[len(calls) - 1]
    return target, calls


def run_monitor(parent, target, name="T/Monitor"):
    monitor = MonitorThread(target, name, False, parent=parent)
    monitor.join(20)
    assert not monitor.is_alive()
    return monitor


def test_false_means_idle_and_anything_else_goes_straight_on(tmp_path):
    parent = Factory(tmp_path)
    target, calls = scripted(parent, [False] * 5 + [None, 0, "", []] * 50)
    run_monitor(parent, target)
    idle = calls[5] - calls[0]
    busy = calls[-1] - calls[5]
    assert idle >= 5 * 0.02
    assert busy < 200 * 0.02 / 2  # 200 calls without pauses
    assert parent.shutdowns == 0


@pytest.mark.parametrize("name, shutdowns", [("W/Monitor", 1), ("T/Monitor", 0)])
def test_on_shutdown_only_the_watcher_shuts_the_parent_down(tmp_path, name, shutdowns, manager):
    parent = Factory(tmp_path, manager.dict(status="SHUTDOWN"))
    calls = []
    monitor = run_monitor(parent, lambda: calls.append(1), name)
    assert parent.shutdowns == shutdowns and calls == []
    assert not hasattr(monitor, "_target") and not hasattr(monitor, "_kwargs")


def test_a_failing_loop_is_logged_traced_and_shuts_the_parent_down(tmp_path, capsys):
    parent = Factory(str(tmp_path))

    def target(word, punct="!"):
        raise LookupError(word + punct)

    monitor = MonitorThread(target, "F/Monitor", False, ("no such task",), {"punct": "?"}, parent)
    monitor.join(20)
    assert parent.shutdowns == 1 and not hasattr(monitor, "_args")
    line = "LookupError@F/Monitor: no such task?"
    assert capsys.readouterr().out.endswith(f" {line}\n")
    [bug] = (tmp_path / "log" / "monitor").iterdir()
    report = bug.read_text()
    assert report.startswith("\n") and f" {line}Traceback (most recent call last):" in report
    assert "in target" in report and report.endswith("LookupError: no such task?\n")


def test_construction_sets_the_thread_up_and_starts_it(tmp_path):
    parent = Factory(tmp_path)
    release = threading.Event()
    monitor = MonitorThread(lambda: release.wait(5) and False, "I/Monitor", parent=parent)
    try:
        assert monitor.is_alive() and monitor.daemon and monitor.name == "I/Monitor"
        assert monitor.parent is parent and monitor._args == () and monitor._kwargs == {}
    finally:
        parent.manager["status"] = "SHUTDOWN"
        release.set()
        monitor.join(10)


def test_is_active_speaks_only_of_ended_threads(tmp_path, capsys):
    parent = Factory(tmp_path)
    release = threading.Event()
    monitor = MonitorThread(lambda: release.wait(5) and False, "I/Monitor", parent=parent)
    monitor.is_active()
    parent.manager["status"] = "SHUTDOWN"
    release.set()
    monitor.join(10)
    monitor.is_active()
    assert capsys.readouterr().out == "Thread I/Monitor is terminated!\n"


def test_monitor_process_runs_its_target_once_as_a_daemon(tmp_path, reap, capsys):
    out = tmp_path / "ran"
    process = MonitorProcess(out.write_text, "Once", (out.name,))
    reap(process)
    assert process.daemon and process.name == "Once"
    process.join(20)
    assert process.exitcode == 0 and out.read_text() == "ran"
    process.is_active()
    assert capsys.readouterr().out == "Process Once is terminated!\n"
