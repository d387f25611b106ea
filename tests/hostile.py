"""Hostile arguments for the server's commands: wrong kinds and counts, huge and nested values,
odd texts (quotes, NUL, path separators, "..", very long), registry paths and formulas reaching
out of the registry, names that would be paths, and values that are plain wrong for the parameter.
Every value can be sent (nesting within what a client sends); deeper and malformed values go over
raw frames (tests/stress/test_fuzz_frames.py).
No value names an account the caller relies on to go on fuzzing, nor a column to drop."""
import inspect

import numpy as np

SECRET_ENV = "ORVANE_FUZZ_SECRET"   # set in the server's environment: no reply may carry its value

TEXTS = [
    "", " ", "Q0", "Q1", "Q0.setting", "Q0.setting.pi_amp", "Q0.setting.pi_amp*2+1", "-Q0.setting.pi_amp",
    "Q0.setting.pi_amp**9**9**9", "Q0.setting.pi_amp*10**10", "(" * 300 + "1" + ")" * 300, "1" + "+1" * 3000,
    "*", "**", "Q*.setting", "**.pi_amp", "Q0.*", "[!Q]*", "?", "..", "../..", "../../etc/passwd",
    "/etc/passwd", "/tmp/outside", "a/b", "a\\b", "./x", "~", "a\x00b", "\x00", "'", '"', "`", "\\",
    "'; DROP TABLE task; --", "x' OR '1'='1", "%s%s%s%n", "{}", "{0.__class__}", "${HOME}", "$(id)",
    "é€😀", "\t\n\r", "Q0.__class__", "Q0.__dict__", "Q0.setting.pi_amp.real", "Q0.todict",
    "Q0.setting.__init__.__globals__", "Q0._data", "@task.task", "&Q0.setting.pi_amp", "@Q1",
    "&" + "Q0.setting.pi_amp*2" * 300, "os.environ", f"os.environ['{SECRET_ENV}']", "__import__('os')",
    "lab", "lab2", "lab9", "ADMIN", "Admin", "admin\x00", "admin/..", "nobody", "all", "runtime", "memory",
    "user", "guest", "task", "dict", "json", "list", "TEXT", "INTEGER", "ADD", "insert", "replace",
    "rabi", "spectroscopy", "(a+)+$", "(.*)*x", "[", "\\1", "x" * 4096, "x" * 70_000, "a" * 30_000 + "!",
]
NUMBERS = [0, 1, -1, 2, 3, 7, 99, 1000, 10**6, 2**31, 2**63 - 1, -2**63, 0.5, -0.0, 1e308, -1e308,
           float("nan"), float("inf"), float("-inf"), True, False, None]


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


SHAPED = [
    [], {}, (), [1, 2, 3], ["Q0", "x"], ["tid"], ["TID"], ["*"], ["x"] * 11, [None], [[1], [2]],
    ["(a+)+$"], ["(.*)*x", "Q"], ["../"], ["a" * 5000],
    {"x": 1}, {"": None}, {"a" * 1000: 1}, {"__ndarray__": {"dtype": "<f8", "shape": [2], "data": [1]}},
    {"otype": "ZentoAttribute", "value": 1}, {"otype": "os.system", "value": "id"},
    {"experiment": "rabi"}, {"experiment": "rabi", "wait": 99}, {"experiment": "rabi", "qubit": "../x"},
    {"experiment": "rabi", "amplitudes": {"points": 10**6}}, {"experiment": "../../x"},
    {"experiment": "rabi", "shots": 10**9}, {"experiment": "rabi", "seed": -1},
    nested_list(60), nested_dict(60), nested_list(500), nested_dict(500), list(range(100_000)),
    {str(key): key for key in range(20_000)}, b"", b"\x00\xff" * 100, bytes(1 << 20),
    np.zeros(3), np.arange(10, dtype=np.int8), np.zeros((500, 500)), np.array(["a", "b"]), np.float64(2.5),
]
HUGE = ["x" * (8 << 20), b"\x00" * (15 << 20), "y" * (20 << 20)]   # the last is above a frame's limit
UNKNOWN_KEYWORDS = ["zz", "self", "__class__", "kwargs", "x" * 300]


class Hostile:
    """Draws arguments for a command of the given signature: the right count or not, keywords
    known and unknown, values of every kind."""

    def __init__(self, rng):
        self.rng = rng

    def value(self):
        pool = self.rng.choices([TEXTS, NUMBERS, SHAPED, HUGE], weights=[45, 25, 29, 1])[0]
        return self.rng.choice(pool)

    def fitting(self, annotation):
        """A value of the kind the parameter is annotated with, half of the time; else any."""
        kinds = {"int": [n for n in NUMBERS if type(n) is int], "float": NUMBERS, "bool": [True, False],
                 "str": TEXTS, "dict": [v for v in SHAPED if isinstance(v, dict)],
                 "list": [v for v in SHAPED if isinstance(v, list)]}
        pool = kinds.get(str(annotation).split("[")[0])
        return self.rng.choice(pool) if pool and self.rng.random() < 0.5 else self.value()

    def arguments(self, signature):
        params = [p for p in signature.parameters.values()
                  if p.name != "self" and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
        count = self.rng.choice([len(params)] * 3 + list(range(0, len(params) + 3)))
        args = [self.fitting(params[i].annotation) if i < len(params) else self.value() for i in range(count)]
        kwargs = {}
        if self.rng.random() < 0.3:
            for name in self.rng.sample([p.name for p in params] + UNKNOWN_KEYWORDS, self.rng.randint(1, 2)):
                kwargs[name] = self.value()
        return args, kwargs


def signature_of(gate_class, command):
    return inspect.signature(getattr(gate_class, command))


def shown(value, limit=200):
    """The beginning of a value's repr, whatever its depth."""
    try:
        return repr(value)[:limit]
    except RecursionError:
        return f"<{type(value).__name__} nested too deeply to show>"
