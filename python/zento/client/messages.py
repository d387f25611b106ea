"""The server's reply texts as messages that say what happened and what to do, for the command
line and zento.Client alike: one table of reply patterns. The server keeps its texts; a text that
no pattern matches is shown as it is.

Each rule: a pattern searched in the reply, the message (a format of the pattern's named groups
and the caller's context, or a function of them), and whether the reply means that the command
did what was asked (a cancel that found the task ended did not)."""
import re
from typing import NamedTuple

from orvane.bases.taskdef import STATES

ENDED = {STATES.FINISHED: "finished", STATES.ARCHIVED: "finished", STATES.FAILED: "failed",
         STATES.CANCELED: "been canceled"}


class Explained(NamedTuple):
    text: str
    done: bool = True


def running(found):
    tid, client = found["tid"], found.get("client")
    steps = ""
    if client is not None:
        try:
            task = client.task(int(tid))
            steps = f" ({task['step'] or 0}/{task['size'] or '?'} steps)"
        except Exception:  # the hint goes without the count
            pass
    return f"task {tid} is still running{steps}; use `zento watch {tid}` or fetch it when it has finished"


RULES = (
    (r"^Failed to load (?P<tid>\d+): Running\b", running, True),
    (r"^Failed to load (?P<tid>\d+): Pending\b",
     "task {tid} is waiting to run; use `zento watch {tid}` or fetch it when it has finished", True),
    (r"^Failed to load (?P<tid>\d+): Canceled\b", "task {tid} was canceled before it recorded any data", True),
    (r"^Failed to load (?P<tid>\d+): Failed\b",
     "task {tid} failed before it recorded any data; `zento queue --all` shows why", True),
    (r"^Failed to load (?P<tid>\d+): Task\[\d+\] not found!", "no task {tid}", True),
    (r"revspec 'sha' not found",
     "task {tid} has not finished: the registry version of a task is committed when it ends", True),
    (r"^Failed to get snapshot\[(?P<tid>-?\d+)\]: 'committed'",
     "task {tid} has no registry version: there is no such task, or it never ran", True),
    (r"has no command '(?P<command>[^']*)'", "no command '{command}'; `zento help` lists the commands", True),
    (r"^No need to cancel\[(?P<tid>\d+)\]: already (?P<state>\w+)!",
     lambda found: f"task {found['tid']} not canceled: it has already {ENDED.get(found['state'], found['state'])}",
     False),
    (r"^Task\((?P<tid>\d+)\) canceled!", "task {tid} canceled: it was waiting and will not run", True),
    (r"^Ready for next task!", "task {tid} canceled: it stops after the step in hand and keeps the steps made", True),
    (r"^Task\[(?P<tid>\d+)\] is running \((?P<steps>[^)]*)\): shutdown takes now",
     "task {tid} is running ({steps}): `zento shutdown --wait` lets it finish first (no other task starts), "
     "`zento shutdown --now` stops it (it ends failed)", True),
)


def explain(reply, **context):
    """The message of a reply text (context: what the caller knows, such as the task's "tid",
    and "client" for a look at the task)."""
    text = str(reply)
    for pattern, message, done in RULES:
        found = re.search(pattern, text)
        if found:
            values = {**context, **{key: value for key, value in found.groupdict().items() if value is not None}}
            try:
                return Explained(message(values) if callable(message) else message.format(**values), done)
            except KeyError:  # the context lacks what the message names
                break
    return Explained(text)


def translated(error, **context):
    """The error with its text explained: the same kind with the message, or the error itself."""
    text = error.args[0] if len(error.args) == 1 and isinstance(error.args[0], str) else str(error)
    explained = explain(text, **context).text
    if explained == text:
        return error
    try:
        return type(error)(explained)
    except Exception:  # a kind that takes other arguments
        return error
