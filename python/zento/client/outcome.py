"""How a task ended, from its journal entry: state, reason, fitted values and registry updates."""
from dataclasses import dataclass, field

from orvane.bases.taskdef import STATES

ENDED = (STATES.FINISHED, STATES.FAILED, STATES.CANCELED)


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
    updates: dict = field(default_factory=dict)

    @classmethod
    def of(cls, entry):
        result = entry.get("result") or {}
        fit = dict(result.get("fit") or {})
        stderr = fit.pop("stderr", {})
        return cls(entry["tid"], entry["state"], entry.get("reason") or "", summary(result), fit, stderr,
                   dict(result.get("updates") or {}))

    @property
    def ok(self):
        return self.state == STATES.FINISHED
