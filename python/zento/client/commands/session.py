"""Subcommands on the session and the server: login, help, sysinfo and shutdown."""
import getpass
import os
import sys

from zento.client import credentials
from zento.client.commands.common import Reply, UsageError, add
from zento.client.tables import table


def add_to(subparsers):
    parser = add(subparsers, "login", login, "check and store your credentials", login=False)
    parser.add_argument("--user", default=os.environ.get("ZENTO_USER"), help="your user name (default $ZENTO_USER)")
    parser.add_argument("--password-stdin", action="store_true", help="read the password from standard input")

    parser = add(subparsers, "help", help_, "the server's usage text of a command, or the list of commands", login=False)
    parser.add_argument("command", nargs="?")
    add(subparsers, "sysinfo", sysinfo, "the server machine's processor, memory and network figures")
    add(subparsers, "shutdown", shutdown, "stop the server (administrators)")


def login(client, args):
    """Log in to check your credentials, then store them for this server in your configuration
    directory ($XDG_CONFIG_HOME/zento or ~/.config/zento, readable by you only); later commands
    log in with them. The password comes from $ZENTO_PASSWORD, standard input (--password-stdin)
    or a prompt."""
    user = args.user or _ask(lambda: input("user: "))
    if args.password_stdin:
        password = sys.stdin.readline().rstrip("\n")
    elif "ZENTO_PASSWORD" in os.environ:
        password = os.environ["ZENTO_PASSWORD"]
    else:
        password = _ask(lambda: getpass.getpass("password: "))
    client.login(user, password)
    path = credentials.store(args.host, args.port, user, password)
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
    """Stop the server: registries saved, memory log written, workers ended."""
    reply = client.shutdown()
    return Reply({"reply": reply}, reply)
