"""Parameter schemas of experiments: each parameter's default, bounds and kind, and the check of a
task's parameters against them. Every failure is a ValueError naming the parameter."""
from dataclasses import dataclass

import numpy as np

from zento.checks import integer, known_keys, number, qubit_name
from zento.device.pulses import MAX_QUBITS, MAX_SHOTS

MAX_POINTS = 10_000


@dataclass(frozen=True)
class Number:
    default: float
    low: float
    high: float
    unit: str = ""
    doc: str = ""

    def check(self, name, value):
        return number(f"parameter '{name}'", value, self.low, self.high)

    def describe(self):
        return {"kind": "number", "default": self.default, "low": self.low, "high": self.high,
                "unit": self.unit, "doc": self.doc}


@dataclass(frozen=True)
class Integer:
    default: int | None
    low: int
    high: int
    doc: str = ""

    def check(self, name, value):
        if value is None and self.default is None:
            return None
        return integer(f"parameter '{name}'", value, self.low, self.high)

    def describe(self):
        return {"kind": "integer", "default": self.default, "low": self.low, "high": self.high, "doc": self.doc}


@dataclass(frozen=True)
class Qubits:
    """A qubit's name, or a list of different names: the experiment runs on them together."""
    default: str
    doc: str = ""

    def check(self, name, value):
        if not isinstance(value, list):
            return qubit_name(f"parameter '{name}'", value)
        if not 1 <= len(value) <= MAX_QUBITS:
            raise ValueError(f"parameter '{name}' must list 1 to {MAX_QUBITS} qubits, got {len(value)}")
        names = [qubit_name(f"parameter '{name}[{index}]'", item) for index, item in enumerate(value)]
        if len(set(names)) != len(names):
            raise ValueError(f"parameter '{name}' names a qubit twice: {names}")
        return names

    def describe(self):
        return {"kind": "qubits", "default": self.default, "doc": self.doc}


@dataclass(frozen=True)
class Sweep:
    """Evenly spaced points {"start", "stop", "points"}; a task may give only some of the three."""
    start: float
    stop: float
    points: int
    low: float
    high: float
    unit: str = ""
    doc: str = ""

    @property
    def default(self):
        return {"start": self.start, "stop": self.stop, "points": self.points}

    def check(self, name, value):
        if not isinstance(value, dict):
            raise ValueError(f"parameter '{name}' must be a dict of start, stop and points, got {value!r}")
        known_keys(f"parameter '{name}'", value, self.default)
        given = {**self.default, **value}
        start = number(f"parameter '{name}.start'", given["start"], self.low, self.high)
        stop = number(f"parameter '{name}.stop'", given["stop"], self.low, self.high)
        points = integer(f"parameter '{name}.points'", given["points"], 5, MAX_POINTS)
        if start == stop:
            raise ValueError(f"parameter '{name}' must span a range: start and stop are both {start:g}")
        return {"start": start, "stop": stop, "points": points}

    @staticmethod
    def values(sweep):
        return np.linspace(sweep["start"], sweep["stop"], sweep["points"])

    def describe(self):
        return {"kind": "sweep", "default": self.default, "low": self.low, "high": self.high,
                "points": [5, MAX_POINTS], "unit": self.unit, "doc": self.doc}


COMMON = {
    "qubit": Qubits("Q0", "the qubit's node in the registry, or a list of them measured together"),
    "shots": Integer(1000, 1, MAX_SHOTS, "repetitions per point"),
    "seed": Integer(None, 0, 2**63 - 1, "noise seed; by default the task's id"),
}


def validate(experiment, schema, params):
    """The task's parameters checked and completed with the defaults."""
    if not isinstance(params, dict):
        raise ValueError(f"{experiment}: parameters must be a dict, got {type(params).__name__}")
    known_keys(experiment, params, schema, "parameter")
    try:
        return {key: param.check(key, params.get(key, param.default)) for key, param in schema.items()}
    except ValueError as error:
        raise ValueError(f"{experiment}: {error}") from None
