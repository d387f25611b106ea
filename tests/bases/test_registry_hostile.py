"""Registry paths as an attacker writes them. Each hostile call runs in a child process, where a
crash or a hang cannot take the test runner along; it must end in a clear error, and nothing
outside the registry may change. The same paths then go to a registry served by kybo.Server
while another client keeps being served."""
import builtins
import os
import re
import socket
import struct
import sys
import threading

import numpy as np
import pytest

import kybo
from orvane.bases.objcore import ZentoAttribute, ZentoNode
from orvane.bases.paramtree import ZentoRegistry

LONG = "is longer than 4096"
DEEP = "nested too deeply"
OUT = "is outside the registry"
DIGITS = "more than 4300 digits"
ITEMS = "more than 100000 items"

DEEP_PATH = "Q0.setting.LO*" + "-" * 2000 + "2"


def hostile_registry():
    return ZentoRegistry(registry={
        "Q0": {"setting": {"LO": 5}, "name": "q0", "lst": [1, 2], "fmt": "%0999999999d",
               "amp": {"otype": "ZentoAttribute", "value": 1},
               "deep": "&" + DEEP_PATH, "long": "&" + "(" * 40000},  # links planted, not set
        "Q1": {"wave": np.arange(4.0)},
        "Q2": {"objects": np.array([2, 3], dtype=object)},
        "@task": {"x": 1},
    })


def outside_state():
    return os.sep, list(sys.path), dict(os.environ), ZentoNode.todict, ZentoAttribute.update


def attempt(method, args):
    """The call's outcome as (how, kind, text), and whether anything outside the registry
    changed. Runs in the child."""
    sys.stdout = open(os.devnull, "w")
    reg = hostile_registry()
    before = outside_state()
    try:
        result = getattr(reg, method)(*args)
        outcome = ("returned", type(result).__name__, str(result))
    except Exception as error:
        outcome = ("raised", type(error).__name__, str(error))
    return outcome, outside_state() == before


def logged(text):
    return ("returned", "str", text)


def raised(kind, text):
    return ("raised", kind.__name__, text)


HOSTILE = [
    # too long or too deep to parse: refused before anything is evaluated
    ("query", ("Q0.setting.LO*" + "-" * 40000 + "2",), logged(LONG)),
    ("query", ("(" * 40000,), logged(LONG)),
    ("query", ("Q0.setting.LO" + "*2" * 70000,), logged(LONG)),
    ("query", (DEEP_PATH,), logged(DEEP)),
    ("query", ("Q0.setting.LO*" + "(" * 1000 + "2" + ")" * 1000,), logged(DEEP)),
    ("query", ("Q0.setting.LO" + "*2" * 1000,), logged(DEEP)),
    ("query", ("Q0.setting.LO" + "**2" * 1000,), logged(DEEP)),
    ("update", ("Q0.x" + "y" * 5000, 1), logged(LONG)),
    # links: refused when set, and checked again when one planted in the tree is followed
    ("setlink", ("Q0.x", "&" + DEEP_PATH), logged(DEEP)),
    ("setlink", ("Q0.x", "&" + "(" * 40000), logged(LONG)),
    ("query", ("Q0.deep",), logged(DEEP)),
    ("query", ("Q0.long",), logged(LONG)),
    # results too large to compute
    ("query", ("Q0.setting.LO+9**9**9**9",), raised(OverflowError, DIGITS)),
    ("query", ("Q0.setting.LO*10**10**10",), raised(OverflowError, DIGITS)),
    ("query", ("Q0.name*10**10",), raised(OverflowError, ITEMS)),
    ("query", ("Q0.lst*10**10",), raised(OverflowError, ITEMS)),
    ("query", ("Q0.fmt%1",), logged("unsupported operand type(s) in a path for %: 'str' and 'int'")),
    ("query", ("Q2.objects**10**10",), logged("unsupported operand type(s) in a path for **")),
    # chains that would leave the registry
    ("query", ("Q1.wave.ctypes._ctypes._os.environ._data",), logged("Q1.wave.ctypes " + OUT)),
    ("update", ("Q1.wave.ctypes._ctypes._os.sep", "X"), logged("Q1.wave.ctypes " + OUT)),
    ("delete", ("Q1.wave.ctypes._ctypes._sys.path",), logged("Q1.wave.ctypes " + OUT)),
    ("query", ("Q0.setting.LO.real",), logged("Q0.setting.LO.real " + OUT)),
    ("query", ("Q0.name.upper",), logged("Q0.name.upper " + OUT)),
    ("query", ("Q0.todict",), logged("Q0.todict " + OUT + ": todict belongs to the class")),
    ("update", ("Q0.todict", 1), logged("Q0.todict " + OUT)),
    ("delete", ("Q0.setting.update",), logged("Q0.setting.update " + OUT)),
    ("update", ("Q0.amp.notify", None), logged("Q0.amp.notify " + OUT)),
    ("delete", ("Q0.amp.data",), logged("the data of a ZentoAttribute is set, not deleted")),
    ("query", ("Q0.__class__.__init__.__globals__",), logged('Q0.__class__ ' + OUT)),
    ("update", ("Q0.setting._hidden", 1), logged('names beginning with "_" are private')),
    ("update", ("@task.__call__", 1), logged('names beginning with "_" are private')),
    ("getlink", ("Q0.__dict__",), logged("Q0.__dict__: not a link!")),
]


@pytest.mark.parametrize("method, args, expected", HOSTILE, ids=lambda v: repr(v)[:60])
def test_hostile_call_fails_clearly_and_changes_nothing_outside(in_child, method, args, expected):
    (how, kind, text), unchanged = in_child(attempt, method, args)
    assert (how, kind) == expected[:2], text
    assert expected[2] in text
    assert unchanged


@pytest.fixture
def reg(capsys):
    yield hostile_registry()
    capsys.readouterr()


def test_chains_reach_dicts_by_key_and_attribute_data(reg):
    assert reg.query("@task.task.x") == 1
    assert reg.update("@task.task.y", {"z": 2}) == "y was not found in @task.task and will be added!"
    assert reg.query("@task.task.y.z") == 2
    assert reg.delete("@task.task.x") == "@task.task.x deleted!"
    assert list(reg.nodes["@task"].task) == ["y"]
    assert reg.query("Q0.amp.data") == 1
    reg.update("Q0.amp.data", 3)
    assert reg.nodes["Q0"].amp.data == 3


@pytest.mark.parametrize("path, value", [
    ("Q1.wave*2", np.arange(4.0) * 2),
    ("Q0.lst*2", [1, 2, 1, 2]),
    ("Q0.name*2", "q0q0"),
    ("Q0.setting.LO**-1", 0.2),
    ("Q0.setting.LO*2**1000", 5 * 2**1000),
])
def test_arithmetic_on_values_reached_works_as_before(reg, path, value):
    np.testing.assert_array_equal(reg.query(path), value)


def test_an_alias_cannot_blow_a_path_up(reg):
    reg.create("gate", {"Q1": {"a": 1}})
    reg.declare([r"gate\.Q1"])
    reg.setlink("gate.Q1", "@" + "x" * 3000)
    assert reg.query("gate.Q1.Q1.a").endswith("the alias makes the path longer than 4096 characters")


def test_remote_hostile_paths_leave_other_clients_served(serve_rpc):
    port = serve_rpc(f"{__file__}:hostile_registry", "127.0.0.1", 0)
    served, failures, done = [], [], threading.Event()

    def other_client():
        try:
            with kybo.connect("ZentoServer", port=port) as other:
                while not done.is_set():
                    served.append(other.query("Q0.setting.LO"))
        except Exception as error:  # reported below
            failures.append(error)

    hoarders = []
    for _ in range(10):  # each announces a 64 MiB frame and sends one byte of it
        raw = socket.create_connection(("127.0.0.1", port))
        raw.recv(4096)
        raw.sendall(struct.pack(">I", 64 << 20) + b"\x00")
        hoarders.append(raw)
    watcher = threading.Thread(target=other_client)
    watcher.start()
    try:
        with kybo.connect("ZentoServer", port=port) as attacker:
            for method, args, (how, kind, text) in HOSTILE:
                if how == "raised":
                    with pytest.raises(getattr(builtins, kind), match=re.escape(text)):
                        getattr(attacker, method)(*args)
                else:
                    assert text in getattr(attacker, method)(*args)
            count = len(served)
    finally:
        done.set()
        watcher.join(30)
        for raw in hoarders:
            raw.close()
    assert failures == [] and count > 0 and set(served) == {5}
