"""The commands clients may call: the remote-call layer publishes this object, never the server,
whose other public methods (build, run, feed, reset, the loops...) are not for clients.

The gate only admits. It publishes the commands zento.server.commands declares, and lets a call
through to the server when the caller may make it: every command but those anyone may call passes
the account manager's `authorize` (login first) and then the caller's role: "r" commands need the
right to read, "w" ones the right to write, admin ones the role "admin", who may call everything.
Then the command's arguments are checked, and its rules on what it works on: a system parameter
must name the caller's own system, a task the caller's system's (cancel: the caller's own), a
message queue the caller's own. A refused command changes nothing."""
from __future__ import annotations

import inspect
import threading
from dataclasses import dataclass

from zento.server.commands import ADMIN, ANYONE, DECLARED, OWN_TASK, QUEUE, SOME_TASK, SYSTEM, TASK, WITHIN, Needs
from zento.server.roles import ADMIN as ADMIN_ROLE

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
        return self.role == ADMIN_ROLE

    def may(self, level):
        return self.admin or (level != ADMIN and level in self.rights)


def bound_arguments(command, args, kwargs):
    """The call's arguments bound to the command's signature; for a checked command a TypeError
    naming the first argument that is missing, unknown or of another kind."""
    if not command.checked:
        return command.signature.bind(*args, **kwargs)
    try:
        bound = command.signature.bind(*args, **kwargs)
    except TypeError as error:
        raise TypeError(f"{command.name}: {error}") from None
    for parameter, value in bound.arguments.items():
        kind = KINDS.get(command.signature.parameters[parameter].annotation)
        if kind is not None and not (isinstance(value, kind) and (kind is bool or not isinstance(value, bool))):
            raise TypeError(f"{command.name}: argument {parameter!r} must be {kind.__name__}, "
                            f"got {type(value).__name__}")
    return bound


def published(command):
    """The gate's method of a command: its name, signature and documentation text."""
    def call(self, *args, **kwargs):
        return self._call(command, args, kwargs)
    itself = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
    call.__name__ = call.__qualname__ = command.name
    call.__doc__ = command.doc
    call.__signature__ = command.signature.replace(parameters=[itself, *command.signature.parameters.values()])
    return call


def publish(cls):
    for name, command in DECLARED.items():
        setattr(cls, name, published(command))
    return cls


@publish
class Gate:
    COMMANDS = frozenset(DECLARED)

    def __init__(self, server):
        self._server = server
        self._local = threading.local()

    def _call(self, command, args, kwargs):
        if command.level != ANYONE:
            self._admit(command.name, command.level)
        bound = bound_arguments(command, args, kwargs)
        settled = self._check_rules(command, bound) if command.level != ANYONE else {}
        if command.published:
            return command.method(self, *bound.args, **bound.kwargs)
        return getattr(self._server, command.method.__name__)(*bound.args, **bound.kwargs, **settled)

    # -- who may call what ------------------------------------------------------------------------

    def _admit(self, name, level):
        server = self._server
        address = tuple(server.client().values())
        server.account.authorize(name, address)
        bound = server.account.connection.get(address)
        if bound is None:  # logged out meanwhile
            raise PermissionError("Please login first!")
        role, rights = server.roles.of(bound[0])
        caller = Caller(bound[0], bound[1], role, rights)
        if not caller.may(level):
            raise PermissionError(f"'{name}' is refused for role '{role or 'none'}'")
        self._local.caller = caller

    @property
    def _caller(self):
        return self._local.caller

    def _refuse(self, name, why):
        raise PermissionError(f"'{name}' is refused for role '{self._caller.role}': {why}")

    # -- what a command works on ------------------------------------------------------------------

    def _check_rules(self, command, bound):
        """Checks the command's rules in order. A task a rule settles (the current one for 0)
        replaces the given value; answers the keywords the rules add (WITHIN)."""
        caller, parameters, added = self._caller, command.signature.parameters, {}
        for rule in command.rules:
            if rule == WITHIN:
                added[WITHIN] = None if caller.admin else caller.system
                continue
            value = bound.arguments.get(rule.argument, parameters[rule.argument].default)
            if isinstance(rule, Needs):
                if rule.when(value) and not caller.may(rule.level):
                    self._refuse(command.name, rule.why)
            elif (settled := self._scope(command.name, rule.kind, value)) is not value:
                bound.arguments[rule.argument] = settled
        return added

    def _scope(self, name, kind, value):
        caller = self._caller
        if kind == SYSTEM and value not in ("", caller.system) and not caller.admin:
            self._refuse(name, f"system {value!r} is not yours")
        if kind == QUEUE and value not in ("", caller.user) and not caller.admin:
            self._refuse(name, f"the messages of {value!r} are not yours")
        if kind == OWN_TASK:
            value = self._server.named_task(value)
        if kind in (TASK, OWN_TASK) or (kind == SOME_TASK and value > 0):
            self._task(name, value, own=kind == OWN_TASK)
        return value

    def _task(self, name, tid, own=False):
        """Refuses a task outside the caller's system (own: not the caller's own)."""
        caller = self._caller
        if caller.admin:
            return
        info = self._server.track(tid)
        if tid <= 0 or info["system"] != caller.system or (own and info["user"] != caller.user):
            self._refuse(name, f"task {tid} is not {'yours' if own else 'of your system'}")

