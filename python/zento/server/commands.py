"""Every command a client may call, declared once, in DECLARED: its name, the level a caller needs,
the method that carries it out and the rules of what it works on. The gate publishes these and
nothing else, and admits each call by them; `commands` answers them to clients (`zento help`); the
README's role table is checked against them.

Levels: ANYONE (no login), READ and WRITE (the role's right "r" or "w"), ADMIN (the role "admin",
who may call everything). The method is the server's attribute of its name: a method of
ZentoServer (its own or one of zento.server.remote_forms) or of the factory underneath; its
signature and documentation text (or `doc`, where it has none) are the command's. A command
implemented in Python that needs a login has its arguments checked against the kinds its
annotations name first; the factory's methods check their own. The rules, checked in order for a
caller who is no administrator:

    Scope("system", SYSTEM)     the argument names the caller's system ("" for it)
    Scope("user", QUEUE)        the caller's own message queue ("" for it)
    Scope("tid", TASK)          a task of the caller's system (SOME_TASK: if one above 0 is named)
    Scope("tid", OWN_TASK)      one of the caller's own tasks; 0 names the current one, and a task
                                never submitted is a LookupError, for every caller
    Needs(WRITE, "clear", bool, why)   a value for which `when` holds needs that level
    WITHIN                      the answer is kept to the caller's system: the method takes it as
                                the keyword `within` (None for an administrator)

A new command is a method on ZentoServer with the signature and documentation text clients are to
see, and one line here:

    Command("journal", READ, ZentoServer.journaled, Scope("tid", TASK)),
"""
from __future__ import annotations

import inspect
from dataclasses import dataclass, field
from typing import Callable

from orvane.bases import DataBase
from orvane.factory import QUEUES, AbstractFactory
from orvane.recorder import ZentoRecorder

from zento.server.program import ZentoServer

ANYONE, READ, WRITE, ADMIN = "", "r", "w", "admin"
LEVEL_NAMES = {ANYONE: "anyone", READ: "read", WRITE: "write", ADMIN: "admin"}
SYSTEM, QUEUE, TASK, SOME_TASK, OWN_TASK = "system", "queue", "task", "some task", "own task"
WITHIN = "within"


@dataclass(frozen=True)
class Scope:
    """The argument names something that must be the caller's: its system, queue or task."""
    argument: str
    kind: str


@dataclass(frozen=True)
class Needs:
    """Calling with a value of the argument for which `when` holds needs the level."""
    level: str
    argument: str
    when: Callable
    why: str


@dataclass(frozen=True)
class Command:
    name: str
    level: str
    method: Callable
    rules: tuple = ()
    doc: str | None = None
    published: bool = False   # runs over the published commands (the gate), not over the server
    signature: inspect.Signature = field(init=False)

    def __post_init__(self):
        full = inspect.signature(self.method)
        first, *rest = full.parameters.values()
        shown = [parameter for parameter in rest if parameter.name != WITHIN]
        object.__setattr__(self, "signature", full.replace(parameters=shown))
        object.__setattr__(self, "doc", self.method.__doc__ or self.doc)
        if self.level == ANYONE and self.rules:
            raise TypeError(f"{self.name}: a command anyone may call has no caller to check rules for")
        named = {parameter.name for parameter in shown}
        for rule in self.rules:
            if rule != WITHIN and rule.argument not in named:
                raise TypeError(f"{self.name}: a rule names {rule.argument!r}, which is no parameter")

    @property
    def checked(self):
        """Whether the gate checks the arguments' kinds (the factory's methods check their own)."""
        return self.level != ANYONE and inspect.isfunction(self.method)

    def usage(self):
        return f"{self.name}{self.signature}"


def usage(published, function: str) -> str:
    # the factory's usage text, over the published commands
    return AbstractFactory.help(published, function)


def listing(published) -> dict:
    """Every command a client may call: who may ("anyone", "read", "write" or "admin"), its
    parameters and what it does"""
    return {name: {"level": LEVEL_NAMES[command.level], "usage": command.usage(), "doc": command.doc or ""}
            for name, command in sorted(DECLARED.items())}


def declare(*commands):
    named = {command.name: command for command in commands}
    if len(named) != len(commands):
        raise TypeError("a command is declared twice")
    return named


def only_all(user):
    return user == QUEUES.ALL


def the_whole_index(tid):
    return tid <= 0


OWN_SYSTEM = Scope("system", SYSTEM)

DECLARED = declare(
    # -- without login ---------------------------------------------------------------------------
    Command("login", ANYONE, ZentoServer.login),
    Command("help", ANYONE, usage, published=True),
    Command("commands", ANYONE, listing, published=True),
    # -- reading ---------------------------------------------------------------------------------
    Command("system", READ, ZentoServer.who,
            (Needs(ADMIN, "user", only_all, "only an administrator sees every connection"),)),
    Command("msgqueue", READ, ZentoServer.messages, (Scope("user", QUEUE),)),
    Command("progress", READ, ZentoServer.latest, (Scope("user", QUEUE), WITHIN)),
    Command("getid", READ, ZentoServer.task_ids, (WITHIN,)),
    Command("track", READ, ZentoServer.record, (Scope("tid", TASK),)),
    Command("fetch", READ, ZentoServer.results, (Scope("tid", TASK),)),
    Command("load", READ, ZentoServer.saved,
            (Needs(ADMIN, "tid", the_whole_index, "only an administrator reads the whole index"),
             Scope("tid", TASK))),
    Command("snapshot", READ, ZentoServer.registry_at, (OWN_SYSTEM, Scope("tid", SOME_TASK))),
    Command("history", READ, ZentoServer.changes,
            (Needs(WRITE, "clear", bool, "clearing needs the right to write"), OWN_SYSTEM)),
    Command("commits", READ, ZentoServer.commits, (OWN_SYSTEM,)),
    Command("journal", READ, ZentoServer.journaled, (Scope("tid", TASK),)),
    Command("tasks", READ, ZentoServer.tasks, (OWN_SYSTEM, WITHIN)),
    Command("search", READ, ZentoServer.search, (OWN_SYSTEM, WITHIN)),
    Command("experiments", READ, ZentoServer.experiments),
    Command("whoami", READ, ZentoServer.whoami),
    Command("events", READ, ZentoServer.events, (WITHIN,)),
    Command("query", READ, AbstractFactory.query, (OWN_SYSTEM,)),
    Command("getlink", READ, AbstractFactory.getlink, (OWN_SYSTEM,),
            doc="The link stored at the path, unresolved"),
    Command("sysinfo", READ, AbstractFactory.sysinfo),
    Command("routines", READ, ZentoServer.routine_list, (OWN_SYSTEM,)),
    Command("routine", READ, ZentoServer.routine_shown, (OWN_SYSTEM,)),
    Command("runs", READ, ZentoServer.routine_runs, (OWN_SYSTEM,)),
    Command("schedules", READ, ZentoServer.schedule_list, (OWN_SYSTEM,)),
    Command("token", READ, ZentoServer.issue_token),
    Command("logout", READ, ZentoServer.log_out),
    Command("passwd", READ, ZentoServer.change_password),
    # -- writing ---------------------------------------------------------------------------------
    Command("submit", WRITE, ZentoServer.submit),
    Command("cancel", WRITE, ZentoServer.cancel_task, (Scope("tid", OWN_TASK),)),
    Command("checkpoint", WRITE, ZentoServer.save_registry, (OWN_SYSTEM,)),
    Command("create", WRITE, ZentoServer.add_node, (OWN_SYSTEM,)),
    Command("remove", WRITE, ZentoServer.remove_node, (OWN_SYSTEM,)),
    Command("clear", WRITE, ZentoServer.empty_registry, (OWN_SYSTEM,)),
    Command("update", WRITE, ZentoServer.set_value, (OWN_SYSTEM,)),
    Command("delete", WRITE, ZentoServer.delete_path, (OWN_SYSTEM,)),
    Command("setlink", WRITE, ZentoServer.store_link, (OWN_SYSTEM,)),
    Command("restore", WRITE, ZentoServer.restore, (OWN_SYSTEM, Scope("tid", TASK))),
    Command("addroutine", WRITE, ZentoServer.routine_add),
    Command("droproutine", WRITE, ZentoServer.routine_remove),
    Command("runroutine", WRITE, ZentoServer.routine_start),
    Command("addschedule", WRITE, ZentoServer.schedule_add),
    Command("pauseschedule", WRITE, ZentoServer.schedule_pause),
    Command("dropschedule", WRITE, ZentoServer.schedule_remove),
    # -- administration --------------------------------------------------------------------------
    Command("shutdown", ADMIN, ZentoServer.ask_shutdown),
    Command("reboot", ADMIN, ZentoServer.ask_reboot),
    Command("signup", ADMIN, ZentoServer.enrol),
    Command("mount", ADMIN, ZentoServer.add_system),
    Command("attach", ADMIN, ZentoServer.move_user),
    Command("execute", ADMIN, ZentoServer.queue_row),
    Command("adduser", ADMIN, ZentoServer.adduser),
    Command("grant", ADMIN, ZentoServer.grant),
    Command("log_tail", ADMIN, ZentoServer.log_tail),
    Command("setpasswd", ADMIN, ZentoServer.reset_password),
    Command("logins", ADMIN, ZentoServer.live_logins),
    Command("disconnect", ADMIN, ZentoServer.end_login),
    Command("users", ADMIN, ZentoServer.accounts),
    Command("deluser", ADMIN, ZentoServer.remove_user),
    Command("log", ADMIN, ZentoServer.server_log),
    Command("reload", ADMIN, ZentoServer.reload),
    Command("restart", ADMIN, AbstractFactory.restart,
            doc="Renew the pipeline's workers; a task running then ends as failed"),
    Command("suspend", ADMIN, AbstractFactory.suspend),
    Command("resume", ADMIN, AbstractFactory.resume),
    Command("memory", ADMIN, AbstractFactory.memory,
            doc="(MiB used, MiB available) of a process (children: with its children); -1: the "
                "memory log, -2: write the memory log out"),
    Command("declare", ADMIN, ZentoServer.set_variables, (OWN_SYSTEM,)),
    Command("free", ADMIN, ZentoRecorder.free),
    Command("alter", ADMIN, DataBase.alter),
    Command("insert", ADMIN, DataBase.insert),
    Command("replace", ADMIN, DataBase.replace),
    Command("select", ADMIN, DataBase.select),
)
