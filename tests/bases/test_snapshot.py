"""Snapshots: a cache over a registry, frozen copies, formulas."""
import pytest

from orvane.bases.paramtree import Snapshot, ZentoRegistry


@pytest.fixture
def reg():
    return ZentoRegistry(registry={
        "Q0": {"setting": {"LO": 5}},
        "Q1": {"setting": {"IF": 1, "LO": 2}},
        "Q10": {"a": 0},
        "gate": {"Measure": {"Q1": {"f": 1.0}, "Q5": {"f": 2.0}}},
    })


@pytest.fixture
def snap(reg):
    return Snapshot(reg)


def test_cache_overlays_reads_and_leaves_the_source(reg, snap):
    snap.update("Q1.setting.IF", 7)
    assert snap.query("Q1.setting.IF") == 7
    assert reg.query("Q1.setting.IF") == 1
    assert snap.query("Q1") == {"setting": {"IF": 7, "LO": 2}}
    assert snap.query("Q1", base=True) == {"setting": {"IF": 1, "LO": 2}}
    assert reg.query("Q1") == {"setting": {"IF": 1, "LO": 2}}
    assert snap.todict()["Q1"] == {"setting": {"IF": 1, "LO": 2}}
    assert snap() is reg and repr(snap) == "Snapshot with query('a.b.c')"


def test_merge_uses_a_plain_text_prefix(snap):
    snap.update("Q10.a", "v")
    assert snap.query("Q1")["0"] == {"a": "v"}


def test_update_with_base_reaches_the_source(reg, snap):
    snap.update("Q1.setting.IF", 7, base=True)
    assert reg.query("Q1.setting.IF") == 7
    assert reg.history()["update"] == {"Q1.setting.IF": 7}


def test_links_and_variables_are_the_sources(reg, snap):
    snap.declare([r"gate\.Measure\.Q\d+"])
    assert snap.variable is reg.variable
    snap.setlink("gate.Measure.Q1", "@Q5")
    assert snap.getlink("gate.Measure.Q1") == "@Q5"
    snap.update("gate.Measure.Q1.f", 3.0)
    assert snap.cache == {"gate.Measure.Q5.f": 3.0}


def test_frozen_copy_is_independent(reg):
    frozen = reg.snapshot()
    copy = frozen()
    assert copy is not reg and copy.nodes["Q0"] is not reg.nodes["Q0"]
    frozen.update("Q0.setting.LO", 9, base=True)
    reg.update("Q1.setting.LO", 8)
    assert reg.query("Q0.setting.LO") == 5 and copy.query("Q1.setting.LO") == 2
    assert copy.log.title == "Snapshot" and reg.log.title == "Registry"


def test_snapshot_of_a_dict():
    snap = Snapshot({"a": {"b": 1}})
    assert list(snap().nodes) == ["a", "dev", "etc", "var", "usr"]
    assert snap.query("a.b") == 1
    snap.update("a.c", 2)
    assert snap.query("a") == {"b": 1, "c": 2}
    assert list(snap.todict()) == ["a", "dev", "etc", "var", "usr"]


def test_formula_worked_example(snap):
    assert snap.evaluate("⟨Q1.setting.IF⟩ = ⟨Q0.setting.LO*2⟩ + 500") == ("Q1.setting.IF", 510)
    assert snap.cache == {"Q1.setting.IF": 510}
    assert snap.evaluate("{Q1.setting.LO}{Q1.setting.IF}/4") == ("Q1.setting.LO", 127.5)
    assert snap.evaluate("x⟨Q1.a⟩=⟨Q0.setting.LO⟩+1") == ("Q1.a", 6)  # leading literal dropped
    assert snap.evaluate("⟨Q1.b⟩=⟨Q0.setting.LO⟩*0.1") == ("Q1.b", 5 * 0.1)


@pytest.mark.parametrize(
    "formula",
    ["⟨a⟩=2*⟨Q0.setting.LO⟩",          # the field shares its segment with "2*" and is dropped
     "1+2",                              # no field at all
     "⟨a⟩=⟨Q0.setting.LO:>4⟩",           # a format part stays unevaluated
     "⟨a⟩=⟨Q0.setting.LO⟩+__import__('os').getpid()"],
)
def test_formula_failures(snap, formula):
    with pytest.raises(Exception, match="^Failed to execute " + __import__("re").escape(formula) + ": "):
        snap.evaluate(formula)


def test_formula_target_redirected_by_an_alias(snap):
    snap.declare([r"gate\.Measure\.Q\d+"])
    snap.setlink("gate.Measure.Q1", "@Q5")
    with pytest.raises(Exception, match=r"^Failed to execute .*: 'gate.Measure.Q1.f'$"):
        snap.evaluate("⟨gate.Measure.Q1.f⟩=⟨Q0.setting.LO⟩")
    assert snap.cache == {"gate.Measure.Q5.f": 5}
