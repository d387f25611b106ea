"""Subcommands on the session and the server: login, help, sysinfo, shutdown and log."""
import getpass
import os
import sys
import time

from zento.client import credentials
from zento.client.commands.common import Reply, UsageError, add
from zento.client.tables import printable, table

FOLLOW_POLL = 1.0   # s between looks at the log being followed


def add_to(subparsers):
    parser = add(subparsers, "login", login, "check and store your credentials", login=False)
    parser.add_argument("--user", default=os.environ.get("ZENTO_USER"), help="your user name (default $ZENTO_USER)")
    parser.add_argument("--password-stdin", action="store_true", help="read the password from standard input")

    parser = add(subparsers, "help", help_, "the server's usage text of a command, or the list of commands", login=False)
    parser.add_argument("command", nargs="?")
    add(subparsers, "sysinfo", sysinfo, "the server machine's processor, memory and network figures")
    parser = add(subparsers, "shutdown", shutdown, "stop the server (administrators)")
    when = parser.add_mutually_exclusive_group()
    when.add_argument("--now", action="store_true", help="stop a running task too (it ends failed)")
    when.add_argument("--wait", action="store_true", help="let a running task finish first; no other starts")

    parser = add(subparsers, "log", log, "the server's log: its newest lines, or follow it (administrators)")
    parser.add_argument("--lines", type=int, default=50, help="this many of the newest lines (default 50, at most 1000)")
    parser.add_argument("--follow", action="store_true", help="then print what is written, until interrupted")


def login(client, args):
    """Log in to check your credentials, then store a session token for this server in your
    configuration directory ($XDG_CONFIG_HOME/zento or ~/.config/zento, readable by you only);
    later commands log in with it, never with a stored password. The password comes from
    $ZENTO_PASSWORD, standard input (--password-stdin) or a prompt."""
    user = args.user or _ask(lambda: input("user: "))
    if args.password_stdin:
        password = sys.stdin.readline().rstrip("\n")
    elif "ZENTO_PASSWORD" in os.environ:
        password = os.environ["ZENTO_PASSWORD"]
    else:
        password = _ask(lambda: getpass.getpass("password: "))
    client.login(user, password)
    path = credentials.store(args.host, args.port, user, client.token()["token"])
    return Reply({"user": user, "server": client.address, "stored": str(path)},
                 f"logged in to {client.address} as {user}; credentials stored in {path}")


def _ask(prompt):
    if not sys.stdin.isatty():
        raise UsageError("no terminal to ask on: give --user and --password-stdin, or set ZENTO_USER and ZENTO_PASSWORD")
    return prompt()


def help_(client, args):
    """The server's usage text of a command (its signature and what it does); without one, every
    command the server publishes with who may call it, and the subcommands of this command line."""
    if args.command:
        usage = client.help(args.command)
        return Reply({"command": args.command, "usage": usage}, usage)
    rows = [{"command": name, "level": command["level"], "doc": first_paragraph(command["doc"])}
            for name, command in client.commands().items()]
    own = f"Subcommands of this command line (zento SUBCOMMAND --help): {', '.join(args.subcommands)}"
    return Reply(rows, "\n\n".join([table(rows, [("command", "COMMAND"), ("level", "NEEDS"), ("doc", "WHAT IT DOES")]),
                                     own]))


def first_paragraph(doc, most=100):
    text = " ".join((doc or "").strip().split("\n\n")[0].split())
    return text if len(text) <= most else text[:most - 1] + "…"


def sysinfo(client, args):
    """The server machine's processor and memory use (percent) and network traffic (KiB, KiB/s)."""
    figures = client.sysinfo(refresh=True)
    return Reply(figures, table([{"key": key, "value": value} for key, value in figures.items()],
                                [("key", "FIGURE"), ("value", "VALUE")]))


def shutdown(client, args):
    """Stop the server: registries saved, memory log written, workers ended. While a task runs,
    say what becomes of it: --now stops it (it ends failed), --wait lets it finish first and
    starts no other (the waiting tasks run after the next start)."""
    reply = client.shutdown(now=args.now, wait=args.wait)
    return Reply({"reply": reply}, reply)


def log(client, args):
    """The server's log (administrators): its newest lines; with --follow, then what is written,
    until interrupted (Ctrl-C)."""
    answer = client.log(args.lines)
    if not args.follow:
        return Reply(answer, answer["text"].rstrip("\n"))
    try:
        while True:
            sys.stdout.write(printable(answer["text"]))
            sys.stdout.flush()
            time.sleep(FOLLOW_POLL)
            answer = client.log(cursor=answer["cursor"])
    except KeyboardInterrupt:
        return Reply(None, "")
