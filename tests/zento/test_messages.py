"""The table that turns the server's reply texts into messages: each text the server gives, with
what the caller knows, becomes a message saying what happened and what to do; other texts pass as
they are. (The command-line tests see the same messages from the real server.)"""
import pytest

from zento.client.messages import explain, translated


class Client:
    """What the message of a running task looks up: its steps."""

    def task(self, tid):
        return {"tid": tid, "step": 42, "size": 101}


@pytest.mark.parametrize("reply, context, message, done", [
    ("Failed to load 27: Running: '/Q0/27'", {"client": Client()},
     "task 27 is still running (42/101 steps); use `zento watch 27` or fetch it when it has finished", True),
    ("Failed to load 27: Running: '/Q0/27'", {},
     "task 27 is still running; use `zento watch 27` or fetch it when it has finished", True),
    ("Failed to load 8: Pending: ''", {},
     "task 8 is waiting to run; use `zento watch 8` or fetch it when it has finished", True),
    ("Failed to load 7: Canceled: filesystem error: cannot make absolute path: Invalid argument []", {},
     "task 7 was canceled before it recorded any data", True),
    ("Failed to load 5: Task[5] not found!", {}, "no task 5", True),
    ("revspec 'sha' not found", {"tid": 12},
     "task 12 has not finished: the registry version of a task is committed when it ends", True),
    ("revspec 'sha' not found", {}, "revspec 'sha' not found", True),   # no task to name
    ("Failed to get snapshot[999]: 'committed'", {"tid": 999},
     "task 999 has no registry version: there is no such task, or it never ran", True),
    ("'Gate' has no command 'nosuch'", {}, "no command 'nosuch'; `zento help` lists the commands", True),
    ("Task(7) canceled! Task(tid=7, name='rabi:/Q0', ...)", {"tid": 7},
     "task 7 canceled: it was waiting and will not run", True),
    ("Ready for next task!", {"tid": 9}, "task 9 canceled: it stops after the step in hand and keeps the steps made",
     True),
    ("No need to cancel[9]: already Archived!", {"tid": 9}, "task 9 not canceled: it has already finished", False),
    ("No need to cancel[9]: already Failed!", {"tid": 9}, "task 9 not canceled: it has already failed", False),
    ("Q0.setting.nope not found", {}, "Q0.setting.nope not found", True),
])
def test_each_reply_becomes_its_message(reply, context, message, done):
    assert explain(reply, **context) == (message, done)


def test_an_error_keeps_its_kind_and_takes_the_message():
    error = translated(AttributeError("'Gate' has no command 'x'"))
    assert type(error) is AttributeError and str(error) == "no command 'x'; `zento help` lists the commands"
    kept = KeyError("other")
    assert translated(kept) is kept
