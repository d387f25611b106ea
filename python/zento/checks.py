"""Checks of the numbers and names that arrive from clients, the registry and the configuration:
each failure is a ValueError naming the value's place and what was wrong."""
import difflib
import math
import re

# Names that become file names, data-file groups and registry paths: no separators, no dots.
PLAIN_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")


def number(where, value, low=-math.inf, high=math.inf):
    """A finite real in [low, high], as a float."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{where} must be a finite number, got {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{where} must be between {low:g} and {high:g}, got {value!r}")
    return float(value)


def positive(where, value, high=math.inf):
    """A finite real in (0, high], as a float."""
    if number(where, value, 0.0, high) == 0.0:
        raise ValueError(f"{where} must be above 0, got {value!r}")
    return float(value)


def integer(where, value, low, high):
    """An integer in [low, high]; an integral float is taken as its integer."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{where} must be an integer, got {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{where} must be between {low} and {high}, got {value!r}")
    return value


def priority(value):
    """A task's priority: an integer in [-1000, 1000], smaller first."""
    return integer("priority", value, -1000, 1000)


def known_keys(where, given, known, what="key"):
    """Refuses the keys of `given` that are not `known`, listing the known ones (and the one
    meant, where an unknown key is close to one)."""
    unknown = set(given) - set(known)
    if unknown:
        raise ValueError(f"{where}: unknown {what}(s) {sorted(map(str, unknown))}; known: {sorted(known)}"
                         f"{meant(unknown, known)}")


def unknown_name(what, name, known):
    """The text refusing `name` as none of the `known` ones: "unknown experiment 'rabbi'; known:
    rabi, ramsey; did you mean 'rabi'?"."""
    hint = meant([name], known) if isinstance(name, str) else ""
    return f"unknown {what} {name!r}; known: {', '.join(sorted(known))}{hint}"


def meant(unknown, known):
    """"; did you mean 'shots'?" for the known names close to the unknown ones, else ""."""
    close = [match for name in sorted(map(str, unknown))
             for match in difflib.get_close_matches(name, [str(key) for key in known], n=1, cutoff=0.6)]
    return f"; did you mean {' or '.join(map(repr, dict.fromkeys(close)))}?" if close else ""


def is_qubit_name(value):
    """Whether `value` is a name such as "Q0": an identifier of at most 32 characters. It becomes
    part of registry paths, so never arithmetic or a wildcard."""
    return isinstance(value, str) and value.isidentifier() and len(value) <= 32


def qubit_name(where, value):
    if not is_qubit_name(value):
        raise ValueError(f"{where} must be a name such as 'Q0', got {value!r}")
    return value


def plain_name(where, value):
    """A name of letters, digits, "_" and "-", at most 64 long: safe as a file name, a data-file
    group or a registry node."""
    if not isinstance(value, str) or not PLAIN_NAME.fullmatch(value):
        raise ValueError(f"{where} must be 1 to 64 letters, digits, '_' or '-', got {value!r:.80}")
    return value
