"""Subcommands on tasks: submit, queue, watch, cancel, pause and resume."""
import sys

from orvane.bases.taskdef import STATES

from zento.client.commands.common import OK, UNWRITTEN, USAGE, Reply, UsageError, add, json_or_text
from zento.client.commands.experiments import described
from zento.client.tables import table

QUEUE_COLUMNS = [("tid", "TID"), ("status", "STATUS"), ("priority", "PRIORITY"), ("user", "USER"),
                 ("name", "TASK"), ("progress", "PROGRESS"), ("summary", "RESULT")]


def add_to(subparsers):
    parser = add(subparsers, "submit", submit, "queue an experiment task",
                 own_help="show this help message (after an experiment: its parameters too) and exit")
    parser.set_defaults(run=helped(parser, parser.get_default("run")))
    parser.add_argument("experiment", nargs="?", help="the experiment's name (`zento experiments` lists them)")
    parser.add_argument("params", nargs="*", metavar="KEY=VALUE", type=assignment,
                        help="a parameter; the value as JSON where it reads as JSON, else as text; a dotted "
                             "key sets a nested one (amplitudes.points=21)")
    parser.add_argument("--priority", type=int, default=0, help="smaller runs first (default 0)")
    parser.add_argument("--name", default="", help="the task's group in its data file (default: the qubit)")
    parser.add_argument("--wait", action="store_true", help="follow the task with a progress bar until it ends")
    parser.add_argument("--no-update", dest="update", action="store_false",
                        help="run and fit, but write nothing into the registry")

    parser = add(subparsers, "queue", queue, "list the tasks waiting or running")
    parser.add_argument("--all", action="store_true", help="the ended tasks too")
    parser.add_argument("--limit", type=int, default=20, help="at most this many of the newest tasks (default 20)")

    parser = add(subparsers, "watch", watch, "follow a task with a progress bar until it ends")
    parser.add_argument("tid", nargs="?", type=int, help="the task (default: the running one, else the next waiting)")

    parser = add(subparsers, "cancel", cancel, "cancel a task of yours, waiting or running")
    parser.add_argument("tid", type=int)
    add(subparsers, "pause", pause, "suspend the pipeline (administrators)")
    add(subparsers, "resume", resume, "resume the suspended pipeline (administrators)")


def assignment(text):
    """KEY=VALUE as (the key's parts, the value)."""
    key, sign, value = text.partition("=")
    parts = key.split(".")
    if not sign or not all(parts):
        raise ValueError(text)
    return parts, json_or_text(value)


def nested(assignments):
    """The parameters of the assignments, dotted keys as nested dicts."""
    params = {}
    for parts, value in assignments:
        node = params
        for depth, part in enumerate(parts[:-1]):
            node = node.setdefault(part, {})
            if not isinstance(node, dict):
                raise UsageError(f"{'.'.join(parts[:depth + 1])} is given a value and nested keys")
        if parts[-1] in node:
            raise UsageError(f"{'.'.join(parts)} is given twice")
        node[parts[-1]] = value
    return params


def helped(parser, run):
    """The submit subcommand's run: --help without an experiment needs no server."""
    def run_or_help(args):
        if args.help and not args.experiment:
            parser.print_help()
            return OK
        args.usage = parser.format_help()
        return run(args)
    return run_or_help


def submit(client, args):
    """Queue a task of an experiment on your system, with its parameters as KEY=VALUE, such as

        zento submit rabi qubit=Q0 amplitudes.stop=0.8 amplitudes.points=21 shots=500

    Prints the task's id; with --wait follows it and prints its fit and what it wrote into the
    registry: exit 2 if it failed, 1 if it found no fit, its experiment held the fit back as
    untrusted, or the registry could not be saved. With --no-update it fits and writes nothing.
    The server checks the experiment and its parameters first: a task it refuses is not queued.
    `zento submit NAME --help` shows the experiment's parameters and trust limits."""
    if args.help:
        experiment = described(client, args.experiment)
        return Reply(experiment.value, f"{args.usage}\n{experiment.text}")
    if not args.experiment:
        raise UsageError("name the experiment: `zento experiments` lists them")
    body = {"experiment": args.experiment, **nested(args.params), **({} if args.update else {"update": False})}
    tid = client.call("submit", body, args.priority, args.name)
    if not args.wait:
        return Reply({"tid": tid}, f"submitted task {tid}")
    return ended(client.wait(tid, sys.stderr))


def ended(outcome):
    lines = [f"Task[{outcome.tid}] {outcome.state}" + (f": {outcome.summary}" if outcome.summary else "")]
    lines += [f"  {path} = {value!r}" for path, value in outcome.updates.items()]
    if outcome.proposed and not outcome.updates:
        why = "not written: --no-update" if not outcome.update else f"held back: {outcome.held}" if outcome.held else "not written"
        lines += [f"  {why}"] + [f"  {path} would be {value!r}" for path, value in outcome.proposed.items()]
    if outcome.unsaved:
        lines.append(f"  {outcome.unsaved}")
    return Reply(outcome, "\n".join(lines), UNWRITTEN if outcome.shortfall else 0)


def queue(client, args):
    """The tasks of your system waiting or running (an administrator sees every system's), with
    status, priority, user and progress; --all lists the ended ones too, with their fit or why
    they failed."""
    tasks = client.tasks(limit=args.limit, open_only=not args.all)
    for task in tasks:
        task["status"] = task.pop("state")
        task["progress"] = f"{task['step']}/{task['size']}" if task.get("size") else None
        task["summary"] = task["summary"] or task["reason"]  # why a task failed or was canceled
    if not tasks:
        return Reply([], "no task waiting or running" if not args.all else "no task yet")
    return Reply(tasks, table(tasks, QUEUE_COLUMNS))


def watch(client, args):
    """Follow a task with a progress bar (steps done and fed, percent and time left) until it
    ends, then print how it ended; on a stream that is no terminal, one plain line per tenth.
    Exit 2 if the task failed or was canceled."""
    tid = args.tid or next_open(client)
    if tid is None:
        return Reply(None, "no task waiting or running")
    return ended(client.wait(tid, sys.stderr))


def next_open(client):
    """The running task, else the next waiting one: the first in the pipeline."""
    waiting = client.tasks(limit=1000, open_only=True)
    running = [task["tid"] for task in waiting if task["state"] == STATES.RUNNING]
    return (running or [task["tid"] for task in waiting] or [None])[0]


def cancel(client, args):
    """Cancel a task of yours: a waiting one is dropped, a running one stops after the step in hand
    and keeps the steps it made. Exit 1 if nothing was canceled (the task had ended)."""
    canceled, message = client.cancel(args.tid)
    return Reply({"tid": args.tid, "canceled": canceled, "message": message}, message, OK if canceled else USAGE)


def pause(client, args):
    """Suspend the pipeline: the running task halts after its steps in hand, until resume."""
    client.suspend()
    return Reply({"paused": True}, "pipeline suspended")


def resume(client, args):
    """Resume the suspended pipeline."""
    client.resume()
    return Reply({"paused": False}, "pipeline resumed")
