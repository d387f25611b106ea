"""Subcommands on accounts: `user add|list|remove|role` for administrators, `passwd` for oneself.
Passwords come from standard input (--password-stdin, one a line) or a prompt, never from the
command line, where other users of the machine could read them."""
import argparse
import getpass
import sys

from zento.client import credentials
from zento.client.commands.common import Reply, UsageError, add
from zento.client.tables import table

ROLES = ("admin", "user", "guest")


def add_to(subparsers):
    user = subparsers.add_parser("user", help="add, list, remove accounts or change their role (administrators)",
                                 description="Accounts of the server (administrators).",
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    actions = user.add_subparsers(dest="action", required=True, metavar="ACTION")
    parser = add(actions, "add", add_user, "make an account on a system")
    parser.add_argument("name")
    parser.add_argument("--system", required=True, help="the system the user works on (mounted if new)")
    parser.add_argument("--role", choices=ROLES, default="user", help="(default user)")
    parser.add_argument("--email", default="", help="(default NAME@localhost)")
    parser.add_argument("--password-stdin", action="store_true", help="read the password from standard input")
    add(actions, "list", list_users, "every account with its role and system")
    parser = add(actions, "remove", remove_user, "remove an account (its tasks and data stay)")
    parser.add_argument("name")
    parser = add(actions, "role", change_role, "give an account another role")
    parser.add_argument("name")
    parser.add_argument("role", choices=ROLES)

    parser = add(subparsers, "passwd", passwd, "change your password")
    parser.add_argument("--password-stdin", action="store_true",
                        help="read the present and the new password from standard input, one a line")


def add_user(client, args):
    """Make an account with a role on a system (mounted first if new); the password is asked for
    twice, or read from standard input with --password-stdin."""
    password = read_passwords(args, ["password for " + args.name])[0]
    client.adduser(args.name, args.system, password, args.role, args.email)
    return Reply({"user": args.name, "system": args.system, "role": args.role},
                 f"account {args.name} made: {args.role} on {args.system}")


def list_users(client, args):
    """Every account: name, role, system, email and when it was made."""
    rows = client.users()
    return Reply(rows, table(rows, [("user", "USER"), ("role", "ROLE"), ("system", "SYSTEM"), ("email", "EMAIL"),
                                    ("created", "CREATED")]))


def remove_user(client, args):
    """Remove an account: it logs in no more, and its open connections are logged out; its tasks
    and their data stay."""
    client.deluser(args.name)
    return Reply({"user": args.name, "removed": True}, f"account {args.name} removed")


def change_role(client, args):
    """Give an account the role admin, user or guest."""
    client.grant(args.name, args.role)
    return Reply({"user": args.name, "role": args.role}, f"{args.name} is {args.role} now")


def passwd(client, args):
    """Change your password: the present one, then the new one (twice at a prompt). Credentials
    that `zento login` stored for this server are updated too."""
    present, new = read_passwords(args, ["present password", "new password"])
    client.passwd(present, new)
    stored = credentials.stored(args.host, args.port)
    if stored and stored[0] == client.user:
        credentials.store(args.host, args.port, client.user, new)
    return Reply({"user": client.user, "changed": True}, f"password of {client.user} changed")


def read_passwords(args, names):
    """The passwords named: from standard input, one a line, or asked for (a new one twice)."""
    if args.password_stdin:
        lines = [sys.stdin.readline().rstrip("\n") for _ in names]
    elif sys.stdin.isatty():
        lines = [ask(name, again=name != "present password") for name in names]
    else:
        raise UsageError("no terminal to ask on: give --password-stdin")
    if not all(lines):
        raise UsageError(f"{' and '.join(names)}: none may be empty")
    return lines


def ask(name, again):
    first = getpass.getpass(f"{name}: ")
    if again and getpass.getpass(f"{name} again: ") != first:
        raise UsageError(f"the two {name}s differ")
    return first
