"""Subcommands on your system's registry: get, set, history and diff."""
from zento.client.commands.common import Reply, add, json_or_text
from zento.client.remote_registry import flatten
from zento.client.tables import table, text


def add_to(subparsers):
    parser = add(subparsers, "get", get, "read a registry path")
    parser.add_argument("path", help="such as Q0.setting.frequency, Q0 or *.setting.pi_amp")

    parser = add(subparsers, "set", set_value, "write a registry path")
    parser.add_argument("path")
    parser.add_argument("value", type=json_or_text, help="as JSON where it reads as JSON, else as text")

    parser = add(subparsers, "history", history, "the registry's commits, one per task that changed it")
    parser.add_argument("path", nargs="?", help="follow this path: its value after each task that changed it")
    parser.add_argument("--limit", type=int, default=20, help="among the newest this many tasks (default 20)")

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
    """Write a value at a registry path of your system (kept in git with the next task's commit)."""
    client.registry[args.path] = args.value
    return Reply({"path": args.path, "value": args.value}, f"{args.path} = {args.value!r}")


def history(client, args):
    """The registry's commits among the newest tasks, one per task that changed it, with the values
    it wrote; with a path, that path's value after each task that changed it."""
    commits = client.history(args.path, args.limit)
    for commit in commits:
        commit["commit"] = commit["commit"][:10]
    columns = [("tid", "TID"), ("commit", "COMMIT"), ("updated", "TIME"), ("experiment", "EXPERIMENT")]
    columns.append(("value", args.path) if args.path else ("updates", "UPDATES"))
    return Reply(commits, table(commits, columns) if commits else "no commit yet")


def diff(client, args):
    """The registry paths whose values differ between the versions two tasks committed."""
    changed = client.diff(args.tid_a, args.tid_b)
    rows = [{"path": path, "a": a, "b": b} for path, (a, b) in changed.items()]
    if not rows:
        return Reply({}, f"no difference between Task[{args.tid_a}] and Task[{args.tid_b}]")
    return Reply({path: {"a": a, "b": b} for path, (a, b) in changed.items()},
                 table(rows, [("path", "PATH"), ("a", f"Task[{args.tid_a}]"), ("b", f"Task[{args.tid_b}]")]))
