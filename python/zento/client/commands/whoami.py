"""`zento whoami`: who the stored credentials log in as."""
from zento.client.commands.common import Reply, add


def add_to(subparsers):
    add(subparsers, "whoami", whoami, "your user name, system, role and rights on the server")


def whoami(client, args):
    """Your user name, system and role on the server, and the rights the role gives."""
    me = client.whoami()
    return Reply(me, f"{me['user']} on system {me['system']}, role {me['role']} ({me['rights']})")
