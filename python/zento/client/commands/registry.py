"""Subcommands on your system's registry: get, set, restore, history and diff."""
from zento.client.commands.common import UNWRITTEN, Reply, add, json_or_text
from zento.client.errors import RegistryNotSaved
from zento.client.remote_registry import flatten
from zento.client.tables import table, text


def add_to(subparsers):
    parser = add(subparsers, "get", get, "read a registry path")
    parser.add_argument("path", help="such as Q0.setting.frequency, Q0 or *.setting.pi_amp")

    parser = add(subparsers, "set", set_value, "write a registry path")
    parser.add_argument("path")
    parser.add_argument("value", type=json_or_text, help="as JSON where it reads as JSON, else as text")
    parser.add_argument("--force", action="store_true", help="replace a value of another kind")
    parser.add_argument("--create", action="store_true", help="make a path that does not exist yet")

    parser = add(subparsers, "restore", restore, "write back the registry, or a path, as it was after a task")
    parser.add_argument("tid", type=int)
    parser.add_argument("path", nargs="?", default="", help="only this path (default: the whole registry)")

    parser = add(subparsers, "history", history, "the registry's commits: tasks and changes by hand")
    parser.add_argument("path", nargs="?", help="follow this path: its value after each commit that changed it")
    parser.add_argument("--limit", type=int, default=20, choices=range(1, 201), metavar="N",
                        help="among the newest N commits, 1 to 200 (default 20)")

    parser = add(subparsers, "diff", diff, "what differs between the registry after two tasks")
    parser.add_argument("tid_a", type=int)
    parser.add_argument("tid_b", type=int)


def get(client, args):
    """Print the value at a registry path; a node or a wildcard query prints one line per leaf."""
    value = client.registry[args.path]
    if isinstance(value, dict):
        prefix = "" if "*" in args.path else args.path  # a wildcard query answers from the top
        leaves = [{"path": path, "value": leaf} for path, leaf in flatten(value, prefix).items()]
        return Reply(value, table(leaves, [("path", "PATH"), ("value", "VALUE")]))
    return Reply(value, text(value))


def set_value(client, args):
    """Write a value at a registry path of your system; it is committed at once, "Set by hand" with
    your name. The value keeps the kind of the one it replaces (a number stays a number) unless
    --force; a path that does not exist yet is made only with --create. Exit 1 when the server
    made the change but could not save it (its next save will)."""
    return _by_hand(lambda: client.registry.set(args.path, args.value, args.force, args.create),
                    {"path": args.path, "value": args.value}, f"{args.path} = {args.value!r}")


def restore(client, args):
    """Write back your system's registry, or one path of it, as it was after task TID; committed at
    once as a change by hand of yours, naming the task."""
    what = args.path or "the registry"
    return _by_hand(lambda: client.restore(args.tid, args.path), {"tid": args.tid, "path": args.path},
                    f"{what} restored as after Task[{args.tid}]")


def _by_hand(change, value, text):
    try:
        change()
    except RegistryNotSaved as error:
        return Reply({**value, "saved": False, "reason": str(error)}, f"{text}; registry not saved: {error}", UNWRITTEN)
    return Reply({**value, "saved": True}, text)


def history(client, args):
    """The registry's commits, newest first, as each commit tells it: a task (its id, experiment
    and the values it wrote) or a change by hand (the paths), who made it and when; with a path,
    only the commits after which its value changed, with that value."""
    commits = client.history(args.path, args.limit)
    rows = [{"commit": c["commit"][:10], "time": c["time"], "user": c["user"],
             "what": f"Task[{c['tid']}] {c['experiment']}".strip() if c["tid"] is not None else c["subject"].lower(),
             "changed": c.get("value") if args.path else (c["updates"] or ", ".join(c["paths"]))} for c in commits]
    columns = [("commit", "COMMIT"), ("time", "TIME"), ("user", "USER"), ("what", "WHAT"),
               ("changed", args.path or "CHANGED")]
    return Reply(commits, table(rows, columns) if rows else "no commit yet")


def diff(client, args):
    """The registry paths whose values differ between the versions two tasks committed."""
    changed = client.diff(args.tid_a, args.tid_b)
    rows = [{"path": path, "a": a, "b": b} for path, (a, b) in changed.items()]
    if not rows:
        return Reply({}, f"no difference between Task[{args.tid_a}] and Task[{args.tid_b}]")
    return Reply({path: {"a": a, "b": b} for path, (a, b) in changed.items()},
                 table(rows, [("path", "PATH"), ("a", f"Task[{args.tid_a}]"), ("b", f"Task[{args.tid_b}]")]))
