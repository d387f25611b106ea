"""Random and crafted registry paths through query, update, delete, setlink and getlink, run in
a child process: no crash, no hang, no value from outside the registry and nothing outside it
changed. The full run of 10,000 paths is marked `stress` (make stress); a short run of the same
generator is part of the normal suite."""
import collections
import os
import random
import sys

import numpy as np
import pytest

from orvane.bases.objcore import ZentoAttribute, ZentoNode, ZentoObject
from orvane.bases.paramtree import ZentoRegistry
from orvane.bases.taskdef import ZentoTask

INSIDE = ["Q0", "Q1", "Q2", "@task", "setting", "LO", "IF", "name", "lst", "wave", "amp", "data",
          "task", "x", "tid", "link", "dev"]
OUTSIDE = ["todict", "update", "attach", "notify", "monitor", "ctypes", "_ctypes", "_os",
           "environ", "_data", "sep", "path", "__class__", "__dict__", "__init__", "__globals__",
           "__builtins__", "real", "T", "shape", "upper", "items", "mro", "_sys", "modules",
           "system", "_", "__call__"]
OPERATORS = ["+", "-", "*", "/", "//", "%", "**"]
NUMBERS = ["0", "1", "2", "-1", "9", "10", "0.5", "1e308", "99999999999999999999", "4300",
           "9**9**9", "10**10**10"]
JUNK = ["(", ")", " ", ".", "..", "*", "**", "?", "[", "]", "[!a]", "&", "@", "'", '"', ";",
        "\\", "\x00", "é", "\ud800", "\n"]
NESTERS = ["-", "(", "*2", "**2", "2**", "+1"]
CRAFTED = ["Q0.setting.LO*" + "-" * 40000 + "2", "(" * 40000, "Q0.setting.LO" + "*2" * 70000,
           "Q0.setting.LO+9**9**9**9", "Q0.setting.LO*10**10**10",
           "Q1.wave.ctypes._ctypes._os.environ._data", "Q1.wave.ctypes._ctypes._os.sep",
           "Q1.wave.ctypes._ctypes._sys.path", "Q0.todict", "Q0.fmt%1", "Q0.name*10**10",
           "*.setting.LO", "**.LO", "Q*.*", "**." * 70]
VALUES = [1, "x", [1, 2], {"a": {"b": 1}}, "&Q0.setting.LO", "&Q0.setting.LO*2", "@Q1",
          np.arange(3), "%0999999999d", None]
REBUILD_EVERY = 200  # paths; updates and deletes wear the registry down

ALLOWED = (type(None), bool, int, float, complex, str, bytes, list, tuple, dict, np.ndarray,
           np.generic, ZentoObject, ZentoAttribute, ZentoTask)
CLEAR = (SyntaxError, NameError, TypeError, ValueError, OverflowError, ZeroDivisionError,
         KeyError, AttributeError)


def registry():
    return ZentoRegistry(registry={
        "Q0": {"setting": {"LO": 5, "IF": 1}, "name": "q0", "lst": [1, 2], "fmt": "%5d",
               "amp": {"otype": "ZentoAttribute", "value": 1}, "link": "&Q0.setting.LO"},
        "Q1": {"wave": np.arange(4.0)},
        "Q2": {"objects": np.array([2, 3], dtype=object)},
        "@task": {"x": {"y": 1}},
    })


def name(rng):
    return rng.choice(INSIDE if rng.random() < 0.6 else OUTSIDE)


def arithmetic(rng):
    return "".join(rng.choice(OPERATORS) + rng.choice(NUMBERS) for _ in range(rng.randrange(4)))


def random_path(rng):
    form = rng.randrange(6)
    if form == 0:      # a chain, maybe with arithmetic
        return ".".join(name(rng) for _ in range(rng.randrange(1, 7))) + arithmetic(rng)
    if form == 1:      # nesting around the limits
        depth = rng.choice([rng.randrange(90, 110), rng.randrange(1, 5000)])
        piece = rng.choice(NESTERS)
        inner = piece * depth + "2" + (")" * depth if piece == "(" else "")
        return "Q0.setting.LO" + ("*" if piece != "*2" and piece != "**2" else "") + inner
    if form == 2:      # a wildcard
        return ".".join(rng.choice(["*", "**", "?", "Q?", "[!Q]*", name(rng)])
                        for _ in range(rng.randrange(1, 6)))
    if form == 3:      # pieces of everything
        return "".join(rng.choice(INSIDE + OUTSIDE + OPERATORS + NUMBERS + JUNK)
                       for _ in range(rng.randrange(12)))
    if form == 4:      # a chain with junk in the middle
        parts = [name(rng) for _ in range(rng.randrange(1, 5))]
        parts.insert(rng.randrange(len(parts) + 1), rng.choice(JUNK))
        return ".".join(parts)
    return rng.choice(CRAFTED)


def calls(path, rng):
    other = random_path(rng)
    yield "query", (path,)
    yield "query", (path, rng.random() < 0.5, rng.choice(["dict", "object"]), rng.random() < 0.8)
    yield "update", (path, rng.choice(VALUES))
    yield "delete", (path,)
    yield "setlink", (path, rng.choice("&@") + other)
    yield "getlink", (path,)


def inside(value, depth=0):
    if not isinstance(value, ALLOWED) or depth > 200:
        return False
    if isinstance(value, (list, tuple)):
        return all(inside(v, depth + 1) for v in value)
    if isinstance(value, dict):
        return all(inside(v, depth + 1) for v in value.values())
    return True


def outside_state():
    return (os.sep, list(sys.path), dict(os.environ), ZentoNode.todict, ZentoAttribute.update,
            ZentoObject.update)


def fuzz(seed, count):
    """Runs in the child; returns the tallies, the calls that returned something from outside,
    and whether anything outside changed."""
    sys.stdout = open(os.devnull, "w")
    rng = random.Random(seed)
    before = outside_state()
    tally, escaped = collections.Counter(), []
    for i in range(count):
        if i % REBUILD_EVERY == 0:
            reg = registry()
        path = random_path(rng)
        for method, args in calls(path, rng):
            try:
                result = getattr(reg, method)(*args)
            except CLEAR as error:
                tally[type(error).__name__] += 1
                continue
            tally["returned"] += 1
            if not inside(result):
                escaped.append((method, path[:200], type(result).__name__))
    return dict(tally), escaped, outside_state() == before


@pytest.mark.parametrize("count", [pytest.param(10_000, marks=pytest.mark.stress), 300])
def test_fuzzed_paths_end_in_values_or_clear_errors(in_child, count):
    tally, escaped, unchanged = in_child(fuzz, 12, count, timeout=60 + count * 0.05)
    print(f"{count} paths, {sum(tally.values())} calls: {tally}")
    assert escaped == []
    assert unchanged
