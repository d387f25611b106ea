"""The commands clients may call: the remote-call layer publishes this object, never the server,
whose other public methods (build, run, feed, reset, the loops...) are not for clients.

Every command but `login` and `help` passes the account manager's `authorize` (login first) and
then the caller's role: "r" commands need the right to read, "w" ones the right to write, admin
ones the role "admin", who may call everything. What a command works on is checked too: a system
parameter must name the caller's own system, a task the caller's system's (cancel: the caller's
own), a message queue the caller's own. A refused command changes nothing."""
from __future__ import annotations

import functools
import inspect
import threading
from dataclasses import dataclass

from orvane.bases import DataBase
from orvane.factory import AbstractFactory
from orvane.recorder import ZentoRecorder

from zento.checks import plain_name
from zento.server.roles import ADMIN
from zento.server.program import ZentoServer, check_system

READ, WRITE, ADMIN_ONLY = "r", "w", "admin"
# the kinds the commands' annotations name; bool is no int here (True is no task id)
KINDS = {"int": int, "str": str, "bool": bool, "dict": dict}


@dataclass(frozen=True)
class Caller:
    user: str
    system: str
    role: str
    rights: str

    @property
    def admin(self):
        return self.role == ADMIN


def command(level):
    """Publishes a Gate method as a command for callers of `level`; its arguments must be of the
    kinds its annotations name."""
    def publish(method):
        signature = inspect.signature(method)

        @functools.wraps(method)
        def gated(self, *args, **kwargs):
            self._admit(method.__name__, level)
            check_kinds(method.__name__, signature, self, args, kwargs)
            return method(self, *args, **kwargs)
        gated.level = level
        return gated
    return publish


def check_kinds(name, signature, self, args, kwargs):
    """A TypeError naming the first argument that is missing, unknown or of another kind."""
    try:
        given = signature.bind(self, *args, **kwargs).arguments
    except TypeError as error:
        raise TypeError(f"{name}: {error}") from None
    for parameter, value in given.items():
        kind = KINDS.get(signature.parameters[parameter].annotation)
        if kind is not None and not (isinstance(value, kind) and (kind is bool or not isinstance(value, bool))):
            raise TypeError(f"{name}: argument {parameter!r} must be {kind.__name__}, "
                            f"got {type(value).__name__}")


def forward(level, method, doc=None):
    """A command for callers of `level` that calls the server's command of the same name, with
    its parameters and documentation text (`doc` where it has none); a `system` argument must
    name the caller's system."""
    name, signature = method.__name__, inspect.signature(method)

    def forwarded(self, *args, **kwargs):
        self._admit(name, level)
        given = signature.bind(self, *args, **kwargs).arguments
        if "system" in given:
            self._system(name, given["system"])
        return getattr(self._server, name)(*args, **kwargs)
    forwarded.__name__ = forwarded.__qualname__ = name
    forwarded.__doc__, forwarded.__signature__, forwarded.level = method.__doc__ or doc, signature, level
    return forwarded


class Gate:
    def __init__(self, server):
        self._server = server
        self._local = threading.local()

    # -- admission ------------------------------------------------------------------------------

    def _admit(self, name, level):
        server = self._server
        address = tuple(server.client().values())
        server.account.authorize(name, address)
        bound = server.account.connection.get(address)
        if bound is None:  # logged out meanwhile
            raise PermissionError("Please login first!")
        role, rights = server.roles.of(bound[0])
        caller = Caller(bound[0], bound[1], role, rights)
        if not (caller.admin or (level != ADMIN_ONLY and level in rights)):
            raise PermissionError(f"'{name}' is refused for role '{role or 'none'}'")
        self._local.caller = caller

    @property
    def _caller(self):
        return self._local.caller

    def _refuse(self, name, why):
        raise PermissionError(f"'{name}' is refused for role '{self._caller.role}': {why}")

    def _system(self, name, system):
        if system not in ("", self._caller.system) and not self._caller.admin:
            self._refuse(name, f"system {system!r} is not yours")
        return system

    def _user(self, name, user):
        if user not in ("", self._caller.user) and not self._caller.admin:
            self._refuse(name, f"the messages of {user!r} are not yours")
        return user

    def _task(self, name, tid, own=False):
        """Refuses a task outside the caller's system (own: not the caller's own)."""
        caller = self._caller
        if caller.admin:
            return
        info = self._server.track(tid)
        if tid <= 0 or info["system"] != caller.system or (own and info["user"] != caller.user):
            self._refuse(name, f"task {tid} is not {'yours' if own else 'of your system'}")

    # -- without login --------------------------------------------------------------------------

    def login(self, user: str, password: str = "907158") -> str:
        """Log in: this connection acts as the user, on the user's system, from now on"""
        plain_name("user name", user)  # every account's name is one; a long one is no lookup
        return self._server.login(user, password)

    def help(self, function: str) -> str:
        # the factory's usage text, over the commands published here
        return AbstractFactory.help(self, function)

    # -- reading --------------------------------------------------------------------------------

    @command(READ)
    def system(self, user: str = "system"):
        """Who this connection is: "self" the user, "system" the system, "all" every connection (admin)"""
        if user == "all" and not self._caller.admin:
            self._refuse("system", "only an administrator sees every connection")
        return self._server.system(user)

    @command(READ)
    def msgqueue(self, user: str = "") -> list:
        """The status entries of the caller's message queue (an administrator: of any)"""
        return list(self._server.msgqueue(self._user("msgqueue", user)))

    @command(READ)
    def progress(self, user: str = "", profile: bool = False):
        """The newest status entry (of the caller's system); with user, takes the oldest entry of
        the caller's own queue; with profile, the time labels of the newest task's first steps"""
        if not (user or profile or "tid" in self._server.account.msgqueue("runtime")):
            return None  # no task has reported yet
        found = self._server.progress(self._user("progress", user), profile)
        mine = found is None or found.get("system") == self._caller.system
        return found if user or profile or self._caller.admin or mine else None

    @command(READ)
    def getid(self, full: bool = False, tid: int = 0, idx: int = 0):
        """The current task's id; full: the tasks in memory (of the caller's system); tid: whether
        it is in memory; idx: (row, tid) of an index row"""
        found = self._server.getid(full, tid, idx)
        if full and not self._caller.admin:
            found = {key: task for key, task in found.items() if task["system"] == self._caller.system}
        return found

    @command(READ)
    def track(self, tid: int, sid: int = -1, raw: bool = False) -> dict:
        """A task's record (from memory, else from the index); with sid, the information of one
        step (raw: its raw data)"""
        self._task("track", tid)
        return self._server.track(tid, sid, raw)

    @command(READ)
    def fetch(self, tid: int, start: int = 0, stop: int = -1, meta: bool = False):
        """The step results of a task in memory, from start up to stop (-1: all); meta: with the
        task's meta"""
        self._task("fetch", tid)
        return self._server.fetch(tid, start, stop, meta, chunk=False)

    @command(READ)
    def load(self, tid: int, limit: int = 100):
        """A saved task's data, meta and body as read from its data file; tid 0: the newest
        `limit` index rows (admin)"""
        if tid <= 0 and not self._caller.admin:
            self._refuse("load", "only an administrator reads the whole index")
        self._task("load", tid)
        return self._server.load(tid, limit)

    @command(READ)
    def snapshot(self, stype: str = "dict", tid: int = 0, system: str = ""):
        """The registry now, or as the task tid ran against it"""
        self._system("snapshot", system)
        if tid > 0:
            self._task("snapshot", tid)
        return self._server.snapshot(stype, {}, tid, system)

    @command(READ)
    def history(self, clear: bool = False, system: str = ""):
        """The registry's record of changes; clear empties it (needs the right to write)"""
        if clear and WRITE not in self._caller.rights and not self._caller.admin:
            self._refuse("history", "clearing needs the right to write")
        return self._server.history(clear, self._system("history", system))

    @command(READ)
    def journal(self, tid: int):
        """A task's journal entry: its body, state, the reason it failed and the summary of its fit"""
        self._task("journal", tid)
        return self._server.journal.entry(tid)

    @command(READ)
    def tasks(self, limit: int = 20, open_only: bool = False, system: str = "", tid: int = 0) -> list:
        """The newest tasks of the caller's system (an administrator: of every system, or of
        `system`), oldest first: state, fit summary, registry updates, the commit they made, and
        steps done and planned while the server holds them; open_only: those waiting or running;
        tid: that task alone"""
        if not self._caller.admin:
            system = self._system("tasks", system) or self._caller.system
        return self._server.tasks_of(system, limit, open_only, tid)

    @command(READ)
    def experiments(self) -> dict:
        """The experiments a task may name, with their parameters"""
        return self._server.experiments()

    @command(READ)
    def whoami(self) -> dict:
        """Who this connection acts as: user, system, role and rights"""
        caller = self._caller
        return {"user": caller.user, "system": caller.system, "role": caller.role, "rights": caller.rights}

    @command(READ)
    def events(self, since: int = 0, epoch: str = "", wait=2.0) -> dict:
        """The events after number `since` of the caller's system (an administrator: of all): tasks
        queued and their states, steps recorded, the pipeline suspended or resumed. Waits up to
        `wait` seconds while there are none. Answers {"epoch", "last", "gap", "events", "pipeline"}:
        go on from "last"; "gap": what came before is unknown here (another epoch, a server that
        restarted, or events no longer kept), reload what is shown"""
        return self._server.events_after(since, epoch, wait, "" if self._caller.admin else self._caller.system)

    query = forward(READ, AbstractFactory.query)
    getlink = forward(READ, AbstractFactory.getlink, "The link stored at the path, unresolved")
    sysinfo = forward(READ, AbstractFactory.sysinfo)

    # -- writing --------------------------------------------------------------------------------

    @command(WRITE)
    def submit(self, body: dict, priority: int = 0, name: str = "") -> int:
        """Queue an experiment task on the caller's system; answers its id

        Args:
            body (dict): {"experiment": name, **parameters}, and "wait": seconds between steps
            priority (int): smaller runs first
            name (str): the task's group in its data file; the qubit by default
        """
        return self._server.submit(body, priority, name)

    @command(WRITE)
    def cancel(self, tid: int = 0) -> str:
        """Cancel one of the caller's own tasks, waiting or running (0: the current one)"""
        tid = tid or self._server.current_task()
        if self._server.journal.entry(tid) is None:
            raise LookupError(f"no task {tid}")
        self._task("cancel", tid, own=True)
        return self._server.cancel(tid)

    @command(WRITE)
    def checkpoint(self, system: str = "") -> str:
        """Save the registry to its checkpoint files"""
        return self._server.checkpoint(system=self._system("checkpoint", system))

    create = forward(WRITE, AbstractFactory.create)
    remove = forward(WRITE, AbstractFactory.remove)
    clear = forward(WRITE, AbstractFactory.clear,
                    "Empties the registry: its nodes, its change record and its variables")
    update = forward(WRITE, AbstractFactory.update)
    delete = forward(WRITE, AbstractFactory.delete)
    setlink = forward(WRITE, AbstractFactory.setlink,
                      "Stores a link ('@' alias or '&' reference) at the path")

    # -- administration ------------------------------------------------------------------------

    @command(ADMIN_ONLY)
    def shutdown(self) -> str:
        """Stop the server: registries saved, memory log written, workers ended"""
        self._server.ask("shutdown")
        return "shutting down"

    @command(ADMIN_ONLY)
    def reboot(self) -> str:
        """Stop the server and start the program again with the same arguments, on the same port"""
        self._server.ask("reboot")
        return "rebooting"

    @command(ADMIN_ONLY)
    def signup(self, user: str, password: str, role: str = "user", email: str = "") -> str:
        """Sign a user up with a role (admin, user or guest)"""
        return self._server.enrol(user, password, role, email)

    @command(ADMIN_ONLY)
    def mount(self, system: str) -> str:
        """Add a system"""
        check_system(system)
        return self._server.mount(system)

    @command(ADMIN_ONLY)
    def attach(self, user: str, system: str) -> str:
        """Move a user to a mounted system"""
        check_system(system)
        if not self._server.mounted(system):
            raise LookupError(f"system {system!r} is not mounted")
        return self._server.attach(user, system)

    @command(ADMIN_ONLY)
    def execute(self, operation: str, *args) -> None:
        """Queue an index row for the finishing loop: "insert" (values) or "replace" (row id,
        columns, values)"""
        # other requests with arguments that do not fit would stop the finishing loop
        if operation not in ("insert", "replace"):
            raise ValueError(f"execute takes 'insert' or 'replace', got {operation!r}")
        return self._server.execute(operation, *args)

    @command(ADMIN_ONLY)
    def log_tail(self, lines: int = 100) -> list:
        """The newest lines of the server's log"""
        return self._server.log_tail(lines)

    adduser = forward(ADMIN_ONLY, ZentoServer.adduser)
    grant = forward(ADMIN_ONLY, ZentoServer.grant)
    restart = forward(ADMIN_ONLY, AbstractFactory.restart,
                      "Renew the pipeline's workers; a task running then ends as failed")
    suspend = forward(ADMIN_ONLY, AbstractFactory.suspend)
    resume = forward(ADMIN_ONLY, AbstractFactory.resume)
    memory = forward(ADMIN_ONLY, AbstractFactory.memory,
                     "(MiB used, MiB available) of a process (children: with its children); -1: the "
                     "memory log, -2: write the memory log out")
    declare = forward(ADMIN_ONLY, AbstractFactory.declare,
                      "Sets the variables: regular expressions matched at the start of every path")
    free = forward(ADMIN_ONLY, ZentoRecorder.free)
    alter = forward(ADMIN_ONLY, DataBase.alter)
    insert = forward(ADMIN_ONLY, DataBase.insert)
    replace = forward(ADMIN_ONLY, DataBase.replace)
    select = forward(ADMIN_ONLY, DataBase.select)


Gate.COMMANDS = frozenset(name for name, value in vars(Gate).items() if hasattr(value, "level")) | {"login", "help"}
