"""The words the modules share with Python, as exported: each is the text the system itself
writes and reads, a plain str that travels and stores as such."""
import subprocess
import sys

import pytest

from labserver import SYSTEM, USER, task, wait_until
from orvane.bases import STATES
from orvane.factory import MANAGER, MONITORS, QUEUES, STATUS


@pytest.mark.parametrize("words, texts", [
    (STATUS, ["RUNNING", "PENDING", "CANCELING", "SHUTDOWN"]),
    (STATES, ["Pending", "Running", "Finished", "Failed", "Canceled", "Archived"]),
    (QUEUES, ["admin", "runtime", "profile", "memory", "all"]),
])
def test_each_word_is_a_plain_text_under_its_own_name(words, texts):
    assert list(words) == texts
    assert all(type(word) is str and getattr(words, word.upper()) == word for word in words)
    with pytest.raises(AttributeError):
        words.RUNNING = "changed"


def test_the_pipeline_status_is_the_one_the_factory_writes(server):
    assert MANAGER["status"] == STATUS.RUNNING
    server.suspend()
    assert server.manager["status"] == STATUS.PENDING
    server.resume()
    assert server.manager["status"] == STATUS.RUNNING


def test_task_states_are_the_ones_records_take(server):
    server.proceed(False)  # the task waits
    server.submit(task(1, [1.0]))
    assert server.track(1)["status"] == STATES.PENDING
    server.cancel(1)
    assert server.track(1)["status"] == STATES.CANCELED
    server.proceed(True)
    server.submit(task(2, [1.0, 2.0]))
    wait_until(lambda: server.track(2)["status"] == STATES.ARCHIVED)
    assert server.progress()["status"] == STATES.ARCHIVED


def test_the_shared_queues_are_the_account_managers(server):
    queues = server.account.msgqueue(QUEUES.ALL)
    assert {QUEUES.ADMIN, QUEUES.RUNTIME, QUEUES.PROFILE, QUEUES.MEMORY, USER} == set(queues)
    server.submit(task(1, [1.0]))
    wait_until(lambda: len(queues[QUEUES.ADMIN]) >= 2)
    assert queues[QUEUES.RUNTIME]["tid"] == 1 and server.progress(profile=True) is queues[QUEUES.PROFILE]
    assert server.memory(-1) is queues[QUEUES.MEMORY]
    assert server.registry(QUEUES.ALL) == {SYSTEM: server.registry()}


def test_the_monitors_are_the_factorys_loops_and_threads(server):
    assert [(m.loop, m.attribute, m.name) for m in MONITORS] == [
        ("_taskx", "tth", "T/Monitor"), ("_instx", "ith", "I/Monitor"),
        ("_watch", "wth", "W/Monitor"), ("_final", "fth", "F/Monitor")]
    assert MONITORS.WATCH.name == "W/Monitor"
    for monitor, thread in zip(MONITORS, server.monitors):
        assert getattr(server, monitor.attribute) is thread and thread.name == monitor.name
        assert thread._target == getattr(server, monitor.loop)


def test_the_command_line_reads_the_task_states_without_the_server():
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys; from orvane.bases.taskdef import STATES; "
         "print(STATES.RUNNING, 'orvane.factory' in sys.modules)"],
        capture_output=True, text=True, check=True).stdout
    assert loaded.split() == ["Running", "False"]
