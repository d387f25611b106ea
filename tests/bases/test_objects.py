"""Objects built from nested dicts, registry nodes, observable attributes, attribute dicts."""
import copy
import pickle

import pytest

from orvane.bases.objcore import AttributeDict, ZentoAttribute, ZentoNode, ZentoObject


@pytest.fixture
def obj():
    return ZentoObject({"a": 1, "b": {"c": 2}, "l": [{"x": 1}, 3]})


def test_nested_dict_becomes_objects_and_comes_back(obj):
    assert obj.a == 1
    assert isinstance(obj.b, ZentoObject) and obj.b.c == 2
    first, second = obj.l
    assert isinstance(first, ZentoObject) and first.x == 1 and second == 3
    d = obj.todict()
    assert d == {"a": 1, "b": {"c": 2}, "l": [first, 3]}
    assert list(d) == ["a", "b", "l"]
    assert repr(obj) == "get dict using todict()"


def test_update_merges_nested_and_replaces_plain(obj):
    nested = obj.b
    obj.update({"b": {"d": 4}, "a": 5})
    assert obj.b is nested
    assert obj.todict()["b"] == {"c": 2, "d": 4}
    assert obj.a == 5


def test_attribute_named_like_a_method_does_not_break_merging():
    o = ZentoObject({"p": {"update": 1}})
    o.update({"p": {"x": 2}})
    assert o.todict() == {"p": {"update": 1, "x": 2}}


def test_otype_makes_observable_attribute():
    o = ZentoObject({"t": {"otype": "ZentoAttribute", "value": 7}})
    assert isinstance(o.t, ZentoAttribute)
    assert (o.t.name, o.t.data) == ("t", 7)
    assert o.todict() == {"t": 7}


@pytest.mark.parametrize("otype", ["os", "ZentoAttribute.__class__", "__import__('os')", "print"])
def test_otype_names_only_classes_of_the_module(otype):
    with pytest.raises(NameError):
        ZentoObject({"t": {"otype": otype, "value": 1}})


def test_todict_resolves_reference_texts_only_with_parent():
    class Parent:
        def query(self, path):
            return "value of " + path

    o = ZentoObject({"r": "&Q0.setting.LO", "n": {"r": "&x"}})
    assert o.todict()["r"] == "&Q0.setting.LO"
    assert o.todict(Parent()) == {"r": "value of Q0.setting.LO", "n": {"r": "value of x"}}


@pytest.mark.parametrize("bad", [None, [1], AttributeDict(a=1)])
def test_only_a_plain_dict_is_accepted(bad):
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        ZentoObject(bad)


def test_failing_entry_keeps_the_ones_before_it():
    o = ZentoObject({"b": {"c": 1}})
    with pytest.raises(TypeError, match="Argument 'd'"):
        o.update({"a": 1, "b": 5, "z": 2})  # b is an object: 5 cannot merge into it
    assert o.a == 1 and not hasattr(o, "z")
    with pytest.raises(TypeError, match="Argument 'd'"):
        ZentoObject({"l": [AttributeDict(x=1)]})


def test_node_is_an_object_and_copies_keep_kinds():
    n = ZentoNode({"s": {"v": 1}})
    assert isinstance(n, ZentoObject)
    for twin in (copy.deepcopy(n), pickle.loads(pickle.dumps(n))):
        assert type(twin) is ZentoNode and twin.todict() == {"s": {"v": 1}}


def test_self_containing_object_fails_cleanly():
    o = ZentoObject()
    o.me = o
    with pytest.raises(RecursionError):
        o.todict()


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1


def test_monitor_calls_the_callable_on_every_write():
    watched, watcher, hook = ZentoAttribute("b", 1), ZentoAttribute("a"), Counter()
    assert (watcher.name, watcher.data, watcher.observer, watcher.observed) == ("a", 0, [], [])
    watcher.monitor(watched, hook)
    watched.data = 2
    watched.data = 3
    assert hook.calls == 2 and watched.data == 3


def test_attach_and_monitor_keep_no_repeats():
    a, b, c = ZentoAttribute(), ZentoAttribute(), ZentoAttribute()
    a.attach(b)
    a.attach(b)
    assert a.observer == [b]
    a.detach(c)  # not attached: silent
    a.detach(b)
    assert a.observer == []
    c.monitor(a)
    c.monitor(b)
    c.monitor(a)
    assert c.observed == [a, b] and a.observer == [c] and c._observed is a


def test_attribute_name_must_be_text():
    with pytest.raises(TypeError, match="Argument 'name'"):
        ZentoAttribute(5)


def test_attribute_dict_reads_copies_of_nested_dicts():
    d = AttributeDict({"x": {"y": 1}})
    inner = d.x
    assert type(inner) is AttributeDict and inner == {"y": 1}
    inner.y = 2
    assert d == {"x": {"y": 1}}
    d.z = 3
    assert d["z"] == 3 and "z" not in vars(d)
    assert callable(d.items)  # the dict's own methods come first
    d["items"] = 1
    assert callable(d.items)
    with pytest.raises(AttributeError, match="^Attribute missing not found!$"):
        d.missing
    del d.z
    assert "z" not in d
