"""Path functions over nested dicts."""
import pytest

import dovra

TREE = {
    "Q0": {"setting": {"LO": 5, "IF": 1}},
    "Q1": {"setting": {"LO": 6}, "extra": 2},
    "C01": {"x": {"setting": {"LO": 7}}},
}


@pytest.mark.parametrize(
    "pattern, paths",
    [
        ("*.setting.LO", ["Q0.setting.LO", "Q1.setting.LO"]),
        ("Q?.setting.*", ["Q0.setting.LO", "Q0.setting.IF", "Q1.setting.LO"]),
        ("Q[!0].*", ["Q1.setting", "Q1.extra"]),
        ("**.LO", ["Q0.setting.LO", "Q1.setting.LO", "C01.x.setting.LO"]),
        ("Q1.**", ["Q1", "Q1.setting", "Q1.setting.LO", "Q1.extra"]),
        ("C*.**.setting", ["C01.x.setting"]),
        ("*.nothing", []),
    ],
)
def test_matches_in_dict_order_parent_first(pattern, paths):
    found = dovra.find_matches_from_dict(TREE, pattern)
    assert [p for p, _ in found] == paths
    for path, value in found:
        assert value is dovra.query_dict_from_string(path, TREE)


def test_leaf_values_are_not_entered():
    assert dovra.find_matches_from_dict({"a": 5, "b": [{"c": 1}]}, "*.c") == []


def test_update_creates_levels_and_refuses_to_overwrite_a_value():
    d = {"a": {"keep": 1}}
    dovra.update_dict_by_string(d, "a.b.c", 2)
    dovra.update_dict_by_string(d, "top", 3)
    assert d == {"a": {"keep": 1, "b": {"c": 2}}, "top": 3}
    with pytest.raises(TypeError, match="a.keep is int"):
        dovra.update_dict_by_string(d, "a.keep.x", 4)
    assert d["a"]["keep"] == 1


@pytest.mark.parametrize("path", ["Q9", "Q0.setting.LO.x", "Q0.nope"])
def test_query_of_a_missing_path_is_a_key_error(path):
    with pytest.raises(KeyError) as info:
        dovra.query_dict_from_string(path, TREE)
    assert info.value.args == (path,)


def test_deep_nesting_fails_cleanly():
    d = leaf = {}
    for _ in range(100000):
        leaf["a"] = {}
        leaf = leaf["a"]
    with pytest.raises(RecursionError):
        dovra.find_matches_from_dict(d, "**.b")
