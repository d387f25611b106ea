"""Subcommands on routines (`zento routine add|list|show|remove|run|runs`) and schedules
(`zento schedule add|list|pause|resume|remove`)."""
import argparse
import json
import shlex
import sys

from zento.client.commands.common import Reply, UsageError, add
from zento.client.commands.tasks import assignment, ended, nested
from zento.client.errors import RoutineStopped
from zento.client.tables import table

RUN_COLUMNS = [("run", "RUN"), ("routine", "ROUTINE"), ("schedule", "SCHEDULE"), ("user", "USER"),
               ("state", "STATE"), ("tids", "TASKS"), ("started", "STARTED"), ("reason", "REASON")]


def add_to(subparsers):
    group = subparsers.add_parser("routine", help="named lists of experiments, run one after the other",
                                  description=__doc__.split("\n\n")[0])
    actions = group.add_subparsers(dest="action", required=True, metavar="ACTION")
    parser = add(actions, "add", add_routine, "save a routine")
    parser.add_argument("name")
    parser.add_argument("steps", nargs="*", metavar="STEP", type=step,
                        help="one step, quoted as one word: 'EXPERIMENT KEY=VALUE ...' as for submit")
    parser.add_argument("--file", type=argparse.FileType("r"), help="the steps as a JSON list of task bodies")
    parser.add_argument("--replace", action="store_true", help="replace a routine of that name")
    add(actions, "list", list_routines, "list the routines of your system")
    parser = add(actions, "show", show_routine, "a routine's steps, schedules and newest runs")
    parser.add_argument("name")
    parser = add(actions, "remove", remove_routine, "remove a routine no schedule runs")
    parser.add_argument("name")
    parser = add(actions, "run", run_routine, "run a routine now")
    parser.add_argument("name")
    parser.add_argument("--priority", type=int, default=0, help="of its tasks; smaller runs first (default 0)")
    parser.add_argument("--wait", action="store_true", help="follow each step with a progress bar until the run ends")
    parser = add(actions, "runs", list_runs, "the newest runs of routines")
    parser.add_argument("name", nargs="?", help="of this routine only")
    parser.add_argument("--limit", type=int, default=20, help="at most this many (default 20)")

    group = subparsers.add_parser("schedule", help="routines run every interval or at times of day",
                                  description=__doc__.split("\n\n")[0])
    actions = group.add_subparsers(dest="action", required=True, metavar="ACTION")
    parser = add(actions, "add", add_schedule, "run a routine every interval or at times of day")
    parser.add_argument("routine")
    when = parser.add_mutually_exclusive_group(required=True)
    when.add_argument("--every", help="an interval such as 6h, 90m or 1h30m")
    when.add_argument("--at", help="times of day such as 07:00 or 07:00,19:30, in the server's time zone")
    parser.add_argument("--priority", type=int, default=10,
                        help="of its tasks; smaller runs first (default 10: after users' own tasks)")
    parser.add_argument("--name", default="", help="the schedule's name, which its tasks carry (default: the routine's)")
    add(actions, "list", list_schedules, "list the schedules of your system")
    for name, action, summary in [("pause", pause_schedule, "pause a schedule"),
                                  ("resume", resume_schedule, "resume a paused schedule"),
                                  ("remove", remove_schedule, "remove a schedule")]:
        add(actions, name, action, summary).add_argument("name")


def step(text):
    """'EXPERIMENT KEY=VALUE ...' as a task body."""
    words = shlex.split(text, posix=False)   # keeps the quotes of JSON texts
    if not words or "=" in words[0]:
        raise ValueError(text)
    return {"experiment": words[0], **nested([assignment(word) for word in words[1:]])}


def add_routine(client, args):
    """Save a routine: its steps run one after the other, each once the one before has finished
    and written its fit, so that later steps read what earlier ones wrote. A step is one quoted
    word, an experiment and its parameters as for submit:

        zento routine add daily 'spectroscopy qubit=["Q0","Q1"]' 'rabi qubit=["Q0","Q1"]'

    or, with --file, a JSON list of task bodies."""
    steps = list(args.steps)
    if args.file:
        try:
            steps += json.load(args.file)
        except ValueError as error:
            raise UsageError(f"{args.file.name} is no JSON list of task bodies: {error}") from None
    if not steps:
        raise UsageError("give the routine's steps, or --file")
    reply = client.add_routine(args.name, steps, args.replace)
    return Reply({"routine": args.name, "steps": steps, "reply": reply}, reply)


def list_routines(client, args):
    """The routines of your system, with the experiments of their steps."""
    found = client.routines()
    for routine in found:
        routine["steps"] = ", ".join(map(str, routine["experiments"]))
    columns = [("name", "ROUTINE"), ("steps", "STEPS"), ("owner", "OWNER"), ("created", "SAVED")]
    return Reply(found, table(found, columns) if found else "no routine yet")


def show_routine(client, args):
    """A routine's steps, the schedules that run it and its newest runs."""
    found = client.routine(args.name)
    lines = [f"routine {found['name']}, saved by {found['owner']} at {found['created']}"]
    lines += [f"  {index}. {json.dumps(body)}" for index, body in enumerate(found["steps"], start=1)]
    lines.append(f"schedules: {', '.join(found['schedules']) or 'none'}")
    if found["runs"]:
        lines.append(table(found["runs"], RUN_COLUMNS))
    return Reply(found, "\n".join(lines))


def remove_routine(client, args):
    """Remove a routine; one that a schedule runs stays until its schedules are removed."""
    reply = client.remove_routine(args.name)
    return Reply({"routine": args.name, "reply": reply}, reply)


def run_routine(client, args):
    """Run a routine now, as you: prints the run's id; with --wait follows each step's task with a
    progress bar and prints how each ended (exit 2 if the run stopped)."""
    if not args.wait:
        run = client.run_routine(args.name, args.priority, wait=False)
        return Reply({"run": run}, f"started run {run} of routine {args.name}")
    try:
        outcome = client.run_routine(args.name, args.priority, progress=sys.stderr)
    except RoutineStopped as stopped:
        return report(stopped.outcome, 2)
    return report(outcome)


def report(outcome, code=0):
    lines = [ended(task).text for task in outcome.tasks]
    lines.append(f"Run[{outcome.run}] {outcome.state}" + (f": {outcome.reason}" if outcome.reason else ""))
    return Reply(outcome, "\n".join(lines), code)


def list_runs(client, args):
    """The newest runs of routines on your system (of one routine), oldest first: who ran it, its
    state, its tasks and why it stopped."""
    found = client.runs(args.limit, args.name or "")
    return Reply(found, table(found, RUN_COLUMNS) if found else "no run yet")


def add_schedule(client, args):
    """Run a routine every interval (--every 6h) or at times of day (--at 07:00, in the server's time
    zone; once a day across daylight-saving changes), as you and with the priority given. A run
    missed while the server was down comes once when it starts."""
    reply = client.add_schedule(args.routine, args.every, args.at, args.priority, args.name)
    return Reply({"reply": reply}, reply)


def list_schedules(client, args):
    """The schedules of your system: routine, timing, priority, owner, next run and the last one."""
    found = client.schedules()
    for schedule in found:
        last = schedule["last"]
        schedule["state"] = "paused" if schedule["paused"] else "active"
        schedule["last_run"] = f"{last['run']} {last['state']} {last['reason']}".strip() if last else None
    columns = [("name", "SCHEDULE"), ("routine", "ROUTINE"), ("when", "WHEN"), ("priority", "PRIORITY"),
               ("owner", "OWNER"), ("state", "STATE"), ("next", "NEXT"), ("last_run", "LAST RUN")]
    return Reply(found, table(found, columns) if found else "no schedule yet")


def pause_schedule(client, args):
    """Pause a schedule: it does not run until resumed."""
    reply = client.pause_schedule(args.name)
    return Reply({"reply": reply}, reply)


def resume_schedule(client, args):
    """Resume a paused schedule: it runs when its timing next comes."""
    reply = client.pause_schedule(args.name, paused=False)
    return Reply({"reply": reply}, reply)


def remove_schedule(client, args):
    """Remove a schedule; a run it started goes on."""
    reply = client.remove_schedule(args.name)
    return Reply({"reply": reply}, reply)
