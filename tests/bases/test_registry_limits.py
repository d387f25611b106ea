"""What a registry may hold: a value its checkpoint cannot store, or one past a size limit, is
refused by the write commands before anything changes, so that saving never stops because of it."""
import subprocess

import numpy as np
import pytest

import kybo
from orvane.bases.paramtree import ZentoRegistry

MiB = 1 << 20
BYTES = "a checkpoint image cannot hold a value of type 'bytes'"


@pytest.fixture
def reg(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kybo.ilog(name="ZentoServer", logdir=str(tmp_path / "log"), level=10, when="H", count=10)
    registry = ZentoRegistry("cfg/lab.ckpt")
    registry.create("Q0", {"setting": {"pi_amp": 0.4597}})
    assert len(registry.checkpoint(tid=1, wicom=True)) == 40
    registry.history(True)
    return registry


def commits():
    return subprocess.run(["git", "-C", "cfg", "log", "--format=%s"], check=True, capture_output=True,
                          text=True).stdout.split("\n")[:-1]


UNSTORABLE = [
    (b"\x01\x02", BYTES),
    (np.datetime64("2024-05-01"), "of dtype <M8[D]"),
    (np.array(["2024-05-01"], dtype="datetime64[s]"), "of dtype <M8[s]"),
    (np.array([5], dtype="timedelta64[ms]"), "of dtype <m8[ms]"),
    (np.array(["a", "b"]), "of dtype <U1"),
    (np.array([b"a"]), "of dtype |S1"),
    (np.array([1, "x"], dtype=object), "of dtype |O"),
    ({"nested": [1, {"deep": b"x"}]}, BYTES),
    ({1, 2}, "of type 'set'"),
    (print, "of type 'builtin_function_or_method'"),
    # the image holds these, the JSON checkpoint does not
    ([{1: "one"}], "the JSON checkpoint cannot hold it: Dictionary keys must be str, not int"),
    ({(1, 2): 3}, "the JSON checkpoint cannot hold it: Dictionary keys must be str, not tuple"),
    (np.complex64(1 + 2j), "the JSON checkpoint cannot hold it: Object of type complex"),
    (np.zeros(2, dtype=np.longdouble), "the JSON checkpoint cannot hold it: numpy arrays of dtype float128"),
    (10**5000, "the JSON checkpoint cannot hold it: Exceeds the limit (4300 digits)"),
]


@pytest.mark.parametrize("value, why", UNSTORABLE, ids=lambda v: type(v).__name__)
def test_a_value_the_checkpoint_cannot_store_is_refused_and_saving_goes_on(reg, value, why):
    reply = reg.update("Z.blob", value)
    assert reply.startswith("Failed to update Z.blob: ") and why in reply
    assert reg.create("Z", value).startswith("Failed to create: Z: ")
    assert reg.update("Q0.setting.blob", value) == reply.replace("Z.blob", "Q0.setting.blob")
    assert "Z" not in reg and reg.query("Q0.setting") == {"pi_amp": 0.4597}
    assert reg.history() == {"update": {}, "delete": {}, "create": {}, "remove": {}}
    reg.update("Q0.setting.pi_amp", 0.431)
    assert len(reg.checkpoint(tid=2, wicom=True)) == 40 and reg.unsaved == ""
    assert ZentoRegistry("cfg/lab.ckpt").query("Q0.setting.pi_amp") == 0.431


def test_variables_are_texts_the_checkpoint_keeps(reg):
    with pytest.raises(TypeError, match="a variable must be a regular expression's text, got bytes"):
        reg.declare([r"Q\d+", b"Q1"])
    assert reg.variable == []
    reg.limits(value=50)
    assert reg.declare(["x" * 30, "y" * 30]).startswith("Failed to declare: the value takes ")
    assert reg.declare([r"Q\d+"]) is None and reg.variable == [r"Q\d+"]


def test_a_value_past_its_limit_is_refused_with_the_sizes(reg):
    assert reg.limits() == {"value": MiB, "total": 64 * MiB}
    reply = reg.update("Q0.setting.note", "x" * (2 * MiB))
    assert reply == "Failed to update Q0.setting.note: the value takes 2.0 MiB, more than the 1.0 MiB one value may take"
    wave = np.zeros(MiB // 8 - 100)   # its bytes and what describes them fit
    assert reg.update("Q0.setting.wave", wave) == "wave was not found in Q0.setting and will be added!"
    assert reg.limits(value=1000) == {"value": 1000, "total": 64 * MiB}
    assert reg.setlink("Q0.setting.link", "&" + "a" * 2000).startswith("Failed to update Q0.setting.link: the value takes 20")
    assert reg.create("big", {"a": "x" * 2000}).startswith("Failed to create: big: the value takes")
    assert "big" not in reg and "link" not in reg.query("Q0.setting")


def test_the_registry_stops_growing_at_its_limit_and_room_comes_back(reg):
    reg.limits(value=40_000, total=80_000)
    kept = []
    for index in range(10):
        reply = reg.update(f"Q0.setting.s{index}", "x" * 30_000)
        if reply.startswith("Failed"):
            break
        kept.append(index)
    assert kept == [0, 1] and reply.startswith("Failed to update Q0.setting.s2: the registry would take ")
    assert reply.endswith(", more than its 80000 bytes")
    assert 60_000 < reg.size < 80_000
    reg.delete("Q0.setting.s0")
    assert reg.update("Q0.setting.s2", "x" * 30_000) == "s2 was not found in Q0.setting and will be added!"
    assert len(reg.checkpoint(tid=2, wicom=True)) == 40


def test_construction_and_loading_take_what_they_are_given():
    """A registry built from a dict, or loaded from an older checkpoint, keeps every value; only
    the write commands check."""
    reg = ZentoRegistry(registry={"Q0": {"blob": b"x"}})
    assert reg.query("Q0.blob") == b"x"


def test_a_failed_save_is_reported_and_the_next_save_retries(reg, tmp_path):
    reg.modify("Q0.setting.hook", b"x", "update")  # the primitive under the commands checks nothing
    failed = reg.checkpoint(tid=2, wicom=True)
    assert failed == f"Failed to save checkpoint: {BYTES}" and reg.unsaved == failed
    reg.delete("Q0.setting.hook")   # the change record keeps no value that could fail a save
    assert len(reg.checkpoint(tid=3, wicom=True)) == 40 and reg.unsaved == ""
    json = tmp_path / "cfg" / "lab.json"
    json.unlink()
    json.mkdir()   # a file the save cannot replace
    reg.update("Q0.setting.pi_amp", 0.5)
    assert reg.checkpoint(tid=4, wicom=True).startswith("Failed to save checkpoint: ") and reg.unsaved
    json.rmdir()
    assert len(reg.checkpoint(tid=5, wicom=True)) == 40 and reg.unsaved == ""
    assert commits() == ["Task[5]", "Task[1]"]  # Task[3] changed nothing the JSON holds


def test_dicts_inside_lists_of_a_node_come_back_as_dicts_and_are_saved(reg):
    """Objects hold such dicts as objects, which their todict leaves in the lists."""
    gates = {"sequence": [{"op": "x90"}, 3, ({"op": "wait"},)], "tag": "a"}
    assert reg.update("Q0.gates", gates) == "gates was not found in Q0 and will be added!"
    assert reg.query("Q0.gates") == {"sequence": [{"op": "x90"}, 3, ({"op": "wait"},)], "tag": "a"}
    assert reg.query("Q0.gates.sequence") == [{"op": "x90"}, 3, ({"op": "wait"},)]
    assert len(reg.checkpoint(tid=2, wicom=True)) == 40
    assert kybo.loads(reg.cpgit.read("HEAD", "lab.json"))["Q0"]["gates"]["sequence"] == [{"op": "x90"}, 3, [{"op": "wait"}]]
