"""How a task ended, from its journal entry: state, reason, fitted values and registry updates, and
why a fit wrote nothing: none was found, the experiment held it back, or the registry was not
saved."""
from dataclasses import dataclass, field

from orvane.bases.taskdef import STATES

ENDED = (STATES.FINISHED, STATES.FAILED, STATES.CANCELED)
RUN_ENDED = (STATES.FINISHED, "Stopped")


def summary(result):
    """A task's fit in one line: its summary, or why there is none."""
    result = result or {}
    return result.get("summary") or (f"no fit: {result['error']}" if result.get("error") else "")


@dataclass(frozen=True)
class Outcome:
    tid: int
    state: str
    reason: str = ""
    summary: str = ""
    fit: dict = field(default_factory=dict)
    stderr: dict = field(default_factory=dict)
    updates: dict = field(default_factory=dict)     # written into the registry
    proposed: dict = field(default_factory=dict)    # what the fit would write
    held: str = ""                                  # why the experiment did not trust the fit
    unsaved: str = ""                               # "registry not saved: ..." when its save failed
    update: bool = True                             # False: the task was asked not to write

    @classmethod
    def of(cls, entry):
        """A task on several qubits has each qubit's fit and errors: fit[qubit], stderr[qubit]."""
        result = entry.get("result") or {}
        if "qubits" in result:
            parts = {qubit: _fit(one) for qubit, one in result["qubits"].items()}
            fit = {qubit: values for qubit, (values, _) in parts.items()}
            stderr = {qubit: errors for qubit, (_, errors) in parts.items()}
            held = "; ".join(f"{qubit}: {one['held']}" for qubit, one in result["qubits"].items() if one.get("held"))
        else:
            fit, stderr = _fit(result)
            held = result.get("held") or ""
        return cls(entry["tid"], entry["state"], entry.get("reason") or "", summary(result), fit, stderr,
                   dict(result.get("updates") or {}), dict(result.get("proposed") or {}), held,
                   result.get("registry") or "", result.get("update", True))

    @property
    def ok(self):
        return self.state == STATES.FINISHED

    @property
    def shortfall(self):
        """Why a finished task left the registry without what it was to write ("" when it wrote
        it, or was asked not to): no fit, a fit held back, or a registry not saved."""
        if self.unsaved:
            return self.unsaved
        if self.held and self.update:
            return f"held back: {self.held}"
        if self.ok and self.update and not self.fit:
            return self.summary or "no fit"
        return ""


def _fit(result):
    """(fitted values, their standard errors) of one qubit's analysis."""
    fit = dict(result.get("fit") or {})
    return fit, fit.pop("stderr", {})


@dataclass(frozen=True)
class RoutineOutcome:
    """How a run of a routine ended: its state, why it stopped, and the Outcome of each step's task."""
    run: int
    routine: str
    state: str
    reason: str = ""
    tasks: tuple = ()

    @property
    def ok(self):
        return self.state == STATES.FINISHED
