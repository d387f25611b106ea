"""Every change to a system's registry stored at once and attributed. A change a client makes by
hand (update, create, remove, delete, setlink, clear, declare, restore) is committed at once on
its own, "Set by hand" with the user and the paths in the commit's body; a task's updates are
written when its data are saved, all or none, and committed as "Task[N]" with the experiment and
the user, so that each commit holds exactly one change. A value keeps the kind of the value it
replaces unless forced, and a new key must be asked for. A save that fails is said so to the
client and in the log, and the next save of that registry stores it, naming whose it was.

History is read from the commits themselves, never from the order of tasks."""
from __future__ import annotations

import difflib
import time
from dataclasses import dataclass, field
from pathlib import Path

import dovra
import kybo
import numpy as np
from orvane.bases import STATES
from orvane.bases.objcore import ZentoAttribute, ZentoObject

from zento.checks import integer

MOST_COMMITS = 200     # commits one `commits` answer lists
BY_HAND = "Set by hand"
SERVER = "zento"       # who a change is credited to that no client made (a new system's settings)
MISSING = object()


def failed(reply):
    return isinstance(reply, str) and reply.startswith("Failed to ")


def kind_of(value):
    """The kind a registry value has for a client: number, boolean, text, list, array, node, null."""
    if isinstance(value, ZentoAttribute):
        value = value.data
    if value is None:
        return "null"
    if isinstance(value, (bool, np.bool_)):
        return "boolean"
    if isinstance(value, (int, float, np.integer, np.floating)):
        return "number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, (list, tuple)):
        return "list"
    if isinstance(value, np.ndarray):
        return "array"
    if isinstance(value, (dict, ZentoObject)):
        return "node"
    return type(value).__name__


@dataclass
class TaskSave:
    """What the finishing loop saves for one task, given to the recorder as the task's checkpoint:
    the factory calls its `checkpoint` when the task's data are saved, and the server writes the
    task's updates then, under the registry lock, and commits them."""
    server: object
    tid: int
    user: str
    system: str
    experiment: str
    registry: object
    update: bool = True
    analysis: dict | None = None     # the fit and what it would write, once analysed
    data: int = 0                    # bytes of the task's data

    def checkpoint(self, tid=-1, ckpt=None, wicom=False, **_):
        return self.server.commit_task(self)


@dataclass
class Unsaved:
    """Changes of a registry whose save failed, to be stored, credited, with the next save."""
    users: list = field(default_factory=list)
    paths: list = field(default_factory=list)
    reason: str = ""


class RegistryChanges:
    # -- by hand ----------------------------------------------------------------------------------

    def set_value(self, path: str, value, system: str = "", force: bool = False, create: bool = False) -> str:
        """Write a value at a registry path. It keeps the kind of the value it replaces (a number
        stays a number) unless force; a path that does not exist yet is made only with create"""
        def change(registry):
            if not (force and create):
                self._check_kind(registry, path, value, force, create)
            return registry.update(path, value)
        return self._by_hand(system, [path], change)

    def add_node(self, node: str, uobj, system: str = "") -> str:
        """Create a new node from user defined data structure"""
        return self._by_hand(system, [node], lambda registry: registry.create(node, uobj))

    def remove_node(self, node: str = "Q1", system: str = "") -> str:
        """Remove a node"""
        return self._by_hand(system, [node], lambda registry: registry.remove(node))

    def delete_path(self, path: str, system: str = "") -> str:
        """Delete an attribute"""
        return self._by_hand(system, [path], lambda registry: registry.delete(path))

    def store_link(self, path: str, value: str, system: str = "") -> str:
        """Stores a link ('@' alias or '&' reference) at the path"""
        return self._by_hand(system, [path], lambda registry: registry.setlink(path, value))

    def empty_registry(self, system: str = "") -> str:
        """Empties the registry: its nodes, its change record and its variables"""
        return self._by_hand(system, ["*"], lambda registry: registry.clear() or "registry emptied")

    def set_variables(self, regex: list, system: str = "") -> str:
        """Sets the variables: regular expressions matched at the start of every path"""
        return self._by_hand(system, ["variables"], lambda registry: registry.declare(regex) or "variables set")

    def restore(self, tid: int, path: str = "", system: str = "") -> str:
        """Write back the registry, or the one path, as it was after task tid: a change by hand
        of its own"""
        registry, name = self.registry(system), self._system_name(system)
        after = self._version(registry, name, self._committed(tid))
        note = f"restored as after Task[{tid}]"
        if path:
            value = dovra.query_dict_from_string(path, after) if _holds(after, path) else MISSING
            if value is MISSING:
                raise LookupError(f"{path} did not exist after Task[{tid}]")
            if "." not in path:
                return self._by_hand(system, [path], lambda r: _replace_node(r, path, value), note)
            return self._by_hand(system, [path], lambda r: r.update(path, value), note)
        return self._by_hand(system, sorted(after), lambda r: _replace_nodes(r, after), note)

    def _by_hand(self, system, paths, change, note=""):
        """Runs change(registry) under the registry lock and commits at once, credited to the
        caller. The registry's failure text (it names the path) is raised as a ValueError: a
        refused change changes nothing. A save that fails is said in the reply."""
        registry, name, user = self.registry(system), self._system_name(system), self.system("self")
        with self._registry_lock:
            reply = change(registry)
            if failed(reply):
                raise ValueError(reply)
            problem = self._store(registry, name, [user], paths, note)
        return f"{reply}; registry not saved: {problem}" if problem else reply

    def _check_kind(self, registry, path, value, force, create):
        resolved = path if isinstance(value, str) and value.startswith("@") else registry.parse(path)
        try:
            current = registry.evaluate(resolved)[1]
        except AttributeError:
            current = MISSING
        except (KeyError, SyntaxError):
            return  # the registry's update says what is wrong with the path
        if current is MISSING and not create:
            parent, _, name = resolved.rpartition(".")
            raise ValueError(f"{path} does not exist; writing it needs create{_near(registry, parent, name)}")
        if current is not MISSING and not force and kind_of(current) != kind_of(value):
            raise ValueError(f"{path} holds a {kind_of(current)}, not a {kind_of(value)} such as {value!r:.60}; "
                             f"force replaces it")

    # -- saving and crediting ---------------------------------------------------------------------

    def _store(self, registry, system, users, paths, note=""):
        """Commits what changed by hand, after any earlier change whose save had failed; the
        failure's text, or "" once stored."""
        pending = self._unsaved.pop(system, None)
        if pending:
            users, paths = pending.users + users, pending.paths + paths
            note = "; ".join(filter(None, [note, f"saved late: {pending.reason}"]))
        reply = registry.manual(", ".join(dict.fromkeys(users)), list(dict.fromkeys(paths)), note)
        return self._unstored(registry, system, users, paths, reply)

    def _unstored(self, registry, system, users, paths, reply):
        if not (registry.unsaved or failed(reply)):
            return ""
        reason = registry.unsaved or reply
        pending = self._unsaved.setdefault(system, Unsaved())
        pending.users += users
        pending.paths += paths
        pending.reason = reason
        self.log.error(f"registry of {system} not saved: {reason}")
        return reason

    def commit_task(self, save):
        """The finishing loop's save of a task's registry: a task that ran to its fit writes the
        trusted updates it was allowed to, all or none, and commits them as Task[N] naming the
        experiment and the user; any other changes nothing and commits nothing. Answers the
        commit of the registry the task leaves (empty when its save failed)."""
        registry, tid = save.registry, save.tid
        if registry is None:   # it never started
            return ""
        record = self.recorder.vault.get(tid)
        analysis = dict(save.analysis or {})
        proposed = analysis.pop("proposed", {})
        written, problem = {}, ""
        with self._registry_lock:
            if self._unsaved.get(save.system):
                problem = self._store(registry, save.system, [], [])
            may = record is not None and record.status == STATES.RUNNING and save.update and not analysis.get("held")
            if may and proposed:
                refused = write_all(registry, proposed)
                if refused:
                    analysis["held"] = f"the registry refused the update: {refused}"
                    if "qubits" in analysis:  # each qubit's fit that proposed is held back with them
                        analysis["qubits"] = {qubit: {**one, "held": one.get("held") or analysis["held"]}
                                              if one.get("proposed") else one
                                              for qubit, one in analysis["qubits"].items()}
                else:
                    written = proposed
                    registry.checkpoint(tid=tid, body=f"Experiment: {save.experiment}\nUser: {save.user}")
                    problem = self._unstored(registry, save.system, [f"{save.user} (Task[{tid}])"],
                                             list(written), "")
            committed = "" if problem else _head(registry)
        if "qubits" in analysis:
            analysis["qubits"] = {qubit: {**one, "updates": {path: value for path, value in one.get("proposed", {}).items()
                                                             if path in written}}
                                  for qubit, one in analysis["qubits"].items()}
        if save.analysis is not None:
            result = {**without_curves(analysis), "updates": written,
                      "proposed": proposed, "update": save.update, "registry": _not_saved(problem)}
            self.journal.mark(tid, result=result, data=save.data)
            if record is not None:
                record.meta["analysis"] = {**analysis, "updates": written, "proposed": proposed}
        elif problem:
            self.journal.mark(tid, result={"registry": _not_saved(problem)})
        return committed

    def save_registry(self, system: str = "") -> str:
        """Save the registry to its checkpoint files"""
        with self._registry_lock:
            return self.checkpoint(system=system)

    # -- reading ----------------------------------------------------------------------------------

    def commits(self, limit: int = 20, path: str = "", system: str = "") -> list:
        """The registry's commits, newest first, as the commits say: the task (tid, experiment,
        updates) or the change by hand (paths, note), the user and the time; with a path, only
        those after which its value changed, with that value"""
        integer("limit", limit, 1, MOST_COMMITS)
        registry, name = self.registry(system), self._system_name(system)
        if not hasattr(registry, "cpgit"):
            return []
        listed = [self._described(entry) for entry in registry.cpgit.log(limit + 1 if path else limit)]
        if not path:
            return listed
        values = [_value_at(self._version(registry, name, entry["commit"]), path) for entry in listed]
        return [{**entry, "value": None if value is MISSING else value}
                for entry, value, before in zip(listed, values, values[1:] + [MISSING])
                if not _same(value, before)][:limit]

    def _described(self, entry):
        fields = dict(line.partition(": ")[::2] for line in entry["body"].splitlines() if ": " in line)
        described = {"commit": entry["commit"], "time": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(entry["time"])),
                     "subject": entry["subject"], "user": fields.get("User", ""), "tid": None,
                     "experiment": fields.get("Experiment", ""), "paths": [], "updates": {},
                     "note": fields.get("Note", "")}
        if entry["subject"].startswith("Task[") and entry["subject"].endswith("]"):
            described["tid"] = int(entry["subject"][5:-1])
            journaled = self.journal.entry(described["tid"])
            described["updates"] = ((journaled or {}).get("result") or {}).get("updates", {})
            described["paths"] = list(described["updates"])
        elif entry["subject"] == BY_HAND:
            described["paths"] = [p for p in fields.get("Paths", "").split(", ") if p]
        return described

    def _committed(self, tid):
        committed = self.recorder.track(tid, memory=False).get("committed", "")
        if not committed:
            raise LookupError(f"Task[{tid}] left no registry version to go back to")
        return committed

    def _version(self, registry, system, commit):
        """The registry's dictionary form at a commit."""
        if not hasattr(registry, "cpgit"):
            raise LookupError("the registry has no repository")
        return kybo.loads(registry.cpgit.read(commit, Path(str(registry.cpdir)).with_suffix(".json").name))

    def _system_name(self, system):
        return system or self.system()


def without_curves(analysis):
    """The analysis less its fitted curves, as the journal keeps it."""
    kept = {key: value for key, value in analysis.items() if key != "curve"}
    if "qubits" in kept:
        kept["qubits"] = {qubit: without_curves(one) for qubit, one in kept["qubits"].items()}
    return kept


def _head(registry):
    return registry.cpgit.head() if hasattr(registry, "cpgit") else ""


def _not_saved(problem):
    return f"registry not saved: {problem}" if problem else ""


def write_all(registry, updates):
    """Writes every update, or none: the first refusal (its text) puts back what was written."""
    before = []
    for path, value in updates.items():
        try:
            old = registry.evaluate(registry.parse(path))[1]
            old = old.data if isinstance(old, ZentoAttribute) else old
        except (AttributeError, KeyError, SyntaxError):
            old = MISSING
        reply = registry.update(path, value)
        if failed(reply):
            for written, previous in reversed(before):
                registry.delete(written) if previous is MISSING else registry.update(written, previous)
            return reply
        before.append((path, old))
    return ""


def _replace_node(registry, name, value):
    if not isinstance(value, dict):
        return registry.update(name, value)  # the registry's own refusal of a root write
    old = registry.nodes.get(name, MISSING)
    if old is not MISSING:
        registry.remove(name)
    reply = registry.create(name, value)
    if failed(reply) and old is not MISSING:
        registry.nodes[name] = old
    return reply


def _replace_nodes(registry, after):
    """The registry's nodes as `after` holds them; task nodes and plain values, which a version
    does not hold, stay. All or none."""
    kept = dict(registry.nodes)
    shown = registry.snapshot("dict")
    for name in shown:
        if name not in after:
            registry.remove(name)
    for name, node in after.items():
        reply = _replace_node(registry, name, node)
        if failed(reply):
            registry.nodes.clear()
            registry.nodes.update(kept)
            return reply
    return f"registry restored: {', '.join(after)}"


def _holds(tree, path):
    return _value_at(tree, path) is not MISSING


def _value_at(tree, path):
    try:
        return dovra.query_dict_from_string(path, tree)
    except (KeyError, TypeError, ValueError):
        return MISSING


def _same(a, b):
    if a is MISSING or b is MISSING:
        return a is b
    try:
        return bool(np.all(a == b)) and kind_of(a) == kind_of(b)
    except (ValueError, TypeError):
        return repr(a) == repr(b)


def _near(registry, parent, name):
    """ ("did you mean ...") for a name close to one beside it."""
    try:
        siblings = registry.query(parent, flatten=True, qtype="dict")
    except (AttributeError, KeyError, SyntaxError):
        return ""
    close = difflib.get_close_matches(name, list(siblings) if isinstance(siblings, dict) else [], n=1)
    return f" (did you mean {parent}.{close[0]}?)" if close else ""
