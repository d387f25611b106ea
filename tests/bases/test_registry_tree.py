"""Registry tree: node table, change record, path evaluation, modify, dictionary form."""
import copy
import inspect
from pathlib import Path

import numpy as np
import pytest

from orvane.bases.objcore import ZentoAttribute, ZentoNode, ZentoObject
from orvane.bases.paramtree import ZentoRegistry
from orvane.bases.taskdef import ZentoTask

DEFAULTS = ["dev", "etc", "var", "usr"]


@pytest.fixture
def reg():
    return ZentoRegistry(registry={"Q1": {"setting": {"LO": 5}}})


def test_construction_adds_defaults_and_records_creation(reg):
    assert list(reg.nodes) == ["Q1"] + DEFAULTS
    assert reg.history()["create"] == {n: "NodeCreated" for n in ["Q1"] + DEFAULTS}
    assert isinstance(reg.nodes["Q1"], ZentoNode) and isinstance(reg.nodes["dev"], ZentoNode)
    assert (reg.source, reg.cpdir, repr(reg)) == ("json", Path("."), "ZentoRegistry")
    kept = ZentoRegistry(registry={"dev": 5})
    assert list(kept.nodes) == DEFAULTS and kept.nodes["dev"] == 5
    assert list(ZentoRegistry().nodes) == DEFAULTS


def test_constructor_argument_kinds():
    with pytest.raises(TypeError, match="Argument 'registry' has incorrect type"):
        ZentoRegistry(registry=[1])
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        "Q1" in ZentoRegistry() or 5 in ZentoRegistry()


def test_documentation_texts_are_exact():
    assert ZentoRegistry.__doc__ == (
        "ZentoRegistry is designed to manage all the information.\n"
        "    The filename saved by checkpoint() is an alias of the registry.\n    ")
    assert ZentoRegistry.remove.__doc__.endswith('Defaults to "Q1".\n        ')
    assert str(inspect.signature(ZentoRegistry.query)) == (
        "(self, path: 'str', flatten: 'bool' = True, qtype: 'str' = 'dict', parser: 'bool' = True)")


@pytest.mark.parametrize(
    "node, value, message",
    [
        ("a.b", 1, 'Failed to create: "." is not allowed in a.b!'),
        ("Q1", {}, "Failed to create: 'Q1 already exists!'"),
        ("@t", 5, "Failed to create: Argument of TASK must be a dict!"),
    ],
)
def test_create_failures_log_and_change_nothing(reg, node, value, message):
    before = (list(reg.nodes), reg.history())
    assert reg.create(node, value) == message
    assert (list(reg.nodes), reg.history()) == before


def test_create_kinds_of_node_values(reg, capsys):
    assert reg.create("@t", {"x": 1}) == "@t created!"
    assert "@t created!" in capsys.readouterr().out
    task = reg.nodes["@t"]
    assert isinstance(task, ZentoTask) and task.tid == 0 and task.task == {"x": 1}
    reg.create("n", 5)
    arr = np.arange(3)
    reg.create("arr", arr)
    assert reg.nodes["n"] == 5 and reg.nodes["arr"] is arr
    capsys.readouterr()
    form = reg.snapshot("dict")
    assert list(form) == ["Q1"] + DEFAULTS
    printed = capsys.readouterr().out.splitlines()
    assert any(line.endswith(" n 5") for line in printed)
    assert sum(" @t " in line or " arr " in line for line in printed) == 2


def test_remove(reg):
    assert reg.remove() == "Q1 removed!"
    assert "Q1" not in reg and reg.history()["remove"] == {"Q1": "NodeRemoved"}
    assert reg.remove("Q9") == "Failed to remove Q9: 'Q9' not found!"
    assert reg.remove("a.b") == 'Failed to remove a.b: "." is not allowed in a.b!!'


def test_clear_and_history(reg):
    table = reg.nodes
    reg.declare(["x"])
    reg.clear()
    assert reg.nodes == {} and "Q1" in table and reg.variable == []
    reg.create("Q2", {})
    record = reg.history(True)
    assert record["create"] == {"Q2": "NodeCreated"}
    assert reg.history() == {"update": {}, "delete": {}, "create": {}, "remove": {}}


def test_history_is_a_deep_copy(reg):
    reg.update("Q1.setting.LO", {"a": [1]})
    record = reg.history()
    record["update"]["Q1.setting.LO"]["a"].append(2)
    assert reg.history()["update"]["Q1.setting.LO"] == {"a": [1]}


@pytest.mark.parametrize(
    "path, expected",
    [("Q1.setting.LO", 5), ("Q1.setting.LO*2", 10), ("Q1.setting.LO * 2 + 500", 510),
     ("Q1.setting.LO/2", 2.5), ("Q1.setting.LO//2", 2), ("Q1.setting.LO%3", 2),
     ("Q1.setting.LO**2", 25), ("Q1.setting.LO*-(1+1)", -10), ("Q1.setting.LO*1e3", 5000.0)],
)
def test_evaluate_with_arithmetic(reg, path, expected):
    node, value = reg.evaluate(path)
    assert node == "Q1" and value == expected and type(value) is type(expected)


def test_evaluate_node_and_array_arithmetic(reg):
    node = reg.nodes["Q1"]
    assert reg.evaluate("Q1") == ("Q1", node)
    assert reg.evaluate("Q1.") == ("Q1", node)
    reg.update("Q1.setting.wave", np.array([1.0, 2.0]))
    assert reg.evaluate("Q1.setting.wave*2")[1].tolist() == [2.0, 4.0]
    reg.update("Q1.setting.seq", [1, 2])
    assert reg.evaluate("Q1.setting.seq*2")[1] == [1, 2, 1, 2]


@pytest.mark.parametrize(
    "path, kind, text",
    [
        ("Q9.x", KeyError, "\"'Q9' not found!\""),
        ("Q9", KeyError, "\"'Q9' not found!\""),
        ("Q1.nope", AttributeError, "Q1.nope not found!"),
        ("Q1.__class__", AttributeError, 'Q1.__class__ is outside the registry: names beginning with "_" are private'),
        ("Q1.setting.__dict__", AttributeError,
         'Q1.setting.__dict__ is outside the registry: names beginning with "_" are private'),
        ("Q1.setting.LO*x", NameError, "name 'x' is not defined"),
    ],
)
def test_evaluate_errors(reg, path, kind, text):
    with pytest.raises(kind) as info:
        reg.evaluate(path)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "path", ["Q1.-x", "Q1.setting.LO(1)", "__import__('os').system('id')", "Q1.setting[0]",
             "Q1.a;b", "Q1.__class__.__init__(1)"])
def test_paths_that_are_no_paths_are_syntax_errors(reg, path):
    with pytest.raises(SyntaxError) as info:
        reg.evaluate(path)
    assert str(info.value).endswith(': "-" maybe included which is not allowed!')


def test_modify_update_adds_replaces_and_records(reg, capsys):
    with pytest.raises(SyntaxError, match="^update is not allowed for root node!$"):
        reg.modify("Q1", 3, "update")
    assert reg.modify("Q1.setting.IF", 7, "update") == "IF was not found in Q1.setting and will be added!"
    assert reg.modify("Q1.setting.IF", 8, "update") == "Q1.setting.IF updated to 8!"
    message, obj = reg.modify("Q1.setting.LO", {"a": 1}, "update", True)
    assert message == "Q1.setting.LO updated to {'a': 1}!"
    assert isinstance(obj, ZentoObject) and reg.nodes["Q1"].setting.LO is obj
    assert reg.history()["update"] == {"Q1.setting.IF": 8, "Q1.setting.LO": {"a": 1}}


def test_modify_delete(reg):
    assert reg.modify("Q1.setting.LO") == "Q1.setting.LO deleted!"
    assert reg.history()["delete"] == {"Q1.setting.LO": None}
    with pytest.raises(AttributeError, match="^Q1.setting.LO not found!$"):
        reg.modify("Q1.setting.LO")
    with pytest.raises(AttributeError, match="^Q1.nope.x not found!$"):
        reg.modify("Q1.nope.x", 1, "update")
    with pytest.raises(KeyError):
        reg.modify("Q9.x", 1, "update")


def test_modify_sets_observable_attribute_data(reg):
    reg.create("A", {"amp": {"otype": "ZentoAttribute", "value": 1}})
    attr = reg.nodes["A"].amp
    seen = []
    ZentoAttribute().monitor(attr, lambda: seen.append(attr.data))
    _, obj = reg.modify("A.amp", 2, "update", True)
    assert obj is attr and reg.nodes["A"].amp is attr and seen == [2]
    assert reg.snapshot("dict")["A"] == {"amp": 2}


@pytest.mark.parametrize("path", ["Q1.__class__", "Q1.setting.__dict__", "Q1.setting.LO*2", "Q1.a-b"])
def test_modify_refuses_names_a_path_cannot_read(reg, path):
    with pytest.raises((AttributeError, SyntaxError)):
        reg.modify(path, 1, "update")
    assert type(reg.nodes["Q1"]) is ZentoNode
    assert reg.history()["update"] == {}


def test_snapshot_types(reg):
    assert reg.snapshot("dict") == {"Q1": {"setting": {"LO": 5}}, **{n: {} for n in DEFAULTS}}
    with pytest.raises(AssertionError, match="^wrong snapshot type!$"):
        reg.snapshot("list")


def test_snapshot_dict_is_independent_of_the_tree(reg):
    form = reg.snapshot("dict")
    form["Q1"]["setting"]["LO"] = 99
    assert reg.query("Q1.setting.LO") == 5
    assert copy.deepcopy(reg.nodes["Q1"]).todict() == {"setting": {"LO": 5}}
