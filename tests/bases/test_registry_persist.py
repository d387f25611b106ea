"""Registry persistence: binary image, JSON checkpoint, git history."""
import random
import re
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

import kybo
from orvane.bases.objcore import ZentoAttribute, ZentoNode
from orvane.bases.paramtree import ZentoRegistry
from orvane.bases.taskdef import ZentoTask

DEFAULTS = ["dev", "etc", "var", "usr"]


def git(*args):
    return subprocess.run(["git", "-C", "cfg", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kybo.ilog(name="ZentoServer", logdir=str(tmp_path / "log"), level=10, when="H", count=10)
    return tmp_path


def log_text(home):
    return "".join(p.read_text() for p in sorted((home / "log").iterdir()))


@pytest.fixture
def saved(home):
    """A registry with every kind of node, checkpointed once as task 3."""
    reg = ZentoRegistry("cfg/sysA.ckpt")
    reg.create("Q1", {"setting": {"LO": 5.5, "wave": np.arange(6, dtype="<i2").reshape(2, 3)},
                      "amp": {"otype": "ZentoAttribute", "value": 0.25}, "tags": [("a", 1)],
                      "big": 2**100, "f32": np.float32(1.5), "none": None})
    reg.create("@run", {"steps": [1, 2]})
    reg.create("plain", 7)
    commit = reg.checkpoint(tid=3, wicom=True)
    return reg, commit


def test_fresh_directory(home):
    reg = ZentoRegistry("cfg/sysA.ckpt")
    assert (home / "cfg" / ".git").is_dir()
    assert (home / "cfg" / ".gitignore").read_text() == "*.ckpt\n# *.py[cod]\n**/__pycache__"
    assert (reg.source, reg.cpdir, list(reg.nodes)) == ("json", Path("cfg/sysA.json"), DEFAULTS)
    assert "[ZentoServer.Registry.sysA] [error]" in log_text(home)
    assert "Failed to load checkpoint: " in log_text(home)
    assert f"[info] [pid" in log_text(home) and "GitRepository(" in log_text(home)
    assert repr(reg.cpgit) == f"GitRepository('{home / 'cfg'}/')"
    assert reg.load("") == "[Errno 2] No such file or directory: 'cfg/sysA.json'"


def test_checkpoint_commits_the_json_once(home, saved):
    reg, commit = saved
    assert len(commit) == 40 and (home / "cfg" / "sysA.ckpt").is_file()
    assert git("log", "--format=%H %s").split("\n")[0] == f"{commit} Task[3]"
    assert set(git("show", "--name-only", "--format=", commit).split()) == {"sysA.json", ".gitignore"}
    assert reg.checkpoint(tid=4, wicom=True) == commit
    assert len(git("log", "--format=%H").split()) == 1
    text = (home / "cfg" / "sysA.json").read_text()
    assert text == kybo.dumps(reg.snapshot("dict"), indent=4)
    assert "@run" not in kybo.loads(text) and "plain" not in kybo.loads(text)
    assert reg.cpgit.read(commit, "sysA.json") == text
    assert not list((home / "cfg").glob("*.tmp-*"))


def test_checkpoint_files_are_readable_by_their_owner_only(home, saved):
    reg, _ = saved
    files = [home / "cfg" / "sysA.ckpt", home / "cfg" / "sysA.json"]
    for file in files:
        file.chmod(0o644)                         # as an earlier version left them
    reg.update("Q1.setting.LO", 6.5)
    reg.checkpoint(tid=4, wicom=True)
    assert [oct(file.stat().st_mode & 0o777) for file in files] == ["0o600"] * 2


def test_restore_from_image_keeps_every_kind(home, saved):
    reg, _ = saved
    reg.declare(["x"])
    back = ZentoRegistry("cfg/sysA.ckpt")
    assert (back.source, back.cpdir, back.variable) == ("ckpt", Path("cfg/sysA.ckpt"), [])
    assert list(back.nodes) == list(reg.nodes)
    assert back.history() == {"update": {}, "delete": {}, "create": {}, "remove": {}}
    q1 = back.nodes["Q1"]
    assert type(q1) is ZentoNode and type(q1.amp) is ZentoAttribute and q1.amp.data == 0.25
    wave = q1.setting.wave
    assert wave.dtype == np.dtype("<i2") and wave.shape == (2, 3) and wave.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert q1.tags == [("a", 1)] and q1.big == 2**100 and q1.none is None
    assert type(q1.f32) is np.float32 and q1.f32 == 1.5
    task = back.nodes["@run"]
    assert type(task) is ZentoTask and task.task == {"steps": [1, 2]} and task.tid == 0
    assert back.nodes["plain"] == 7
    assert back.load("").startswith("Checkpoint[") and back.load("").endswith("] loaded from: cfg/sysA.ckpt")


def test_restore_from_json_without_image(home, saved):
    (home / "cfg" / "sysA.ckpt").unlink()
    back = ZentoRegistry("cfg/sysA.ckpt")
    assert back.source == "json" and back.cpdir == Path("cfg/sysA.json")
    assert "@run" not in back and "plain" not in back
    assert back.query("Q1.setting.LO") == 5.5
    assert set(back.history()["create"].values()) == {"NodeCreated"}
    assert list(back.history()["create"]) == list(back.nodes)


def test_checkpoint_without_task_saves_but_does_not_commit(home, saved):
    reg, commit = saved
    reg.update("Q1.setting.LO", 6.0)
    assert reg.checkpoint() == "cfg/sysA.json"
    assert git("log", "--format=%H").split() == [commit]
    assert "Checkpoint saved to cfg/sysA.json[]" in log_text(home)
    assert kybo.loads((home / "cfg" / "sysA.json").read_text())["Q1"]["setting"]["LO"] == 6.0


def test_check_reports_and_clears_changes(home):
    reg = ZentoRegistry("cfg/sysA.ckpt")
    reg.checkpoint(check=True)
    reg.create("Q1", {})
    assert reg.checkpoint(check=True) is True
    assert "{'update': {}, 'delete': {}, 'create': {'Q1': 'NodeCreated'}, 'remove': {}}" in log_text(home)
    assert reg.checkpoint(check=True) is False


def test_save_false_and_dictionary_registry_write_nothing(home):
    reg = ZentoRegistry("cfg/sysA.ckpt")
    assert reg.checkpoint(save=False) == "cfg/sysA.json"
    assert not (home / "cfg" / "sysA.ckpt").exists()
    assert ZentoRegistry(registry={"Q1": {}}).checkpoint() == "."
    assert sorted(p.name for p in home.iterdir()) == ["cfg", "log"]


def test_checkpoint_of_another_registry(home):
    reg = ZentoRegistry("cfg/sysA.ckpt")
    other = ZentoRegistry(registry={"X": {"v": 1}})
    reg.checkpoint(ckpt=other)
    assert kybo.loads((home / "cfg" / "sysA.json").read_text())["X"] == {"v": 1}
    assert "X" in ZentoRegistry("cfg/sysA.ckpt")
    assert reg.checkpoint(ckpt=5).startswith("Failed to save checkpoint: ")


def test_unsupported_value_fails_the_save_and_keeps_the_files(home, saved):
    reg, _ = saved
    before = [(home / "cfg" / n).read_bytes() for n in ("sysA.ckpt", "sysA.json")]
    reg.modify("Q1.hook", print, "update")   # the primitive: the write commands refuse it
    message = reg.checkpoint(tid=9)
    assert message == ("Failed to save checkpoint: a checkpoint image cannot hold a value of type "
                       "'builtin_function_or_method'")
    assert [(home / "cfg" / n).read_bytes() for n in ("sysA.ckpt", "sysA.json")] == before


def test_directory_without_a_repository_still_saves(home):
    (home / "cfg").mkdir()
    (home / "cfg" / ".git").write_text("not a repository")
    reg = ZentoRegistry("cfg/sysA.ckpt")
    assert not hasattr(reg, "cpgit")
    assert reg.checkpoint(tid=5, wicom=True) == ""
    assert (home / "cfg" / "sysA.ckpt").is_file() and (home / "cfg" / "sysA.json").is_file()


def test_load_of_a_damaged_json_leaves_the_registry_empty(home, saved):
    reg, _ = saved
    (home / "cfg" / "broken.json").write_text("{not json")
    assert reg.load("cfg/broken.json").startswith("Failed to load checkpoint: ")
    assert reg.nodes == {}


# --- damaged and hostile images: construction falls back to the JSON checkpoint every time ---

MAGIC = b"\x89ORVIMG\n"


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def seal(payload):
    return MAGIC + struct.pack("<IQ", 1, len(payload)) + payload + struct.pack("<Q", fnv(payload))


def construct_from(home, image):
    (home / "cfg" / "sysA.ckpt").write_bytes(image)
    back = ZentoRegistry("cfg/sysA.ckpt")
    if back.source == "json":
        assert back.query("Q1.setting.LO") == 5.5 and "@run" not in back
    return back


def assert_falls_back(home, image):
    assert construct_from(home, image).source == "json"


def test_truncated_and_random_images_fall_back(home, saved):
    image = (home / "cfg" / "sysA.ckpt").read_bytes()
    assert seal(image[20:-8]) == image  # the framing the fuzzing below relies on
    rng = random.Random(5)
    for n in range(0, len(image), 7):
        assert_falls_back(home, image[:n])
    for _ in range(50):
        assert_falls_back(home, bytes(rng.randrange(256) for _ in range(rng.randrange(200))))


def test_hostile_payloads_with_valid_framing_never_crash(home, saved):
    payload = (home / "cfg" / "sysA.ckpt").read_bytes()[20:-8]
    rng = random.Random(11)
    hostile = [
        b"\x09\xff\xff\xff\xff\x0f",                         # a dict claiming 4G entries
        b"\x07" + b"\x80" * 20,                              # an overlong count
        b"\x0a\x03<f8\x02\xff\xff\xff\xff\x0f\xff\xff\x0f\x00",  # an array larger than its data
        b"\x0a\x02|O\x01\x01\x08" + b"\x00" * 8,             # an object dtype
        b"\x0c\x09\x00",                                     # an unknown class
        b"\x0d\x05",                                         # a reference to nothing
        b"\x07\x01" * 3000 + b"\x00",                        # nested too deeply
    ]
    for body in hostile:
        assert_falls_back(home, seal(body))
    for _ in range(150):
        damaged = bytearray(payload)
        for _ in range(rng.randrange(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        cut = rng.randrange(len(damaged) + 1)
        # a changed number may still read back: then the image is used, otherwise the JSON
        construct_from(home, seal(bytes(damaged[:cut] if rng.random() < 0.3 else damaged)))


def test_image_functions(home, saved):
    from orvane.bases.paramtree import dump_image, load_image

    reg, _ = saved
    image = dump_image(reg)
    assert image == (home / "cfg" / "sysA.ckpt").read_bytes()
    assert list(load_image(image)) == list(reg.nodes)
    for junk in (b"", image[:-1], b"\x80" + image[1:]):
        with pytest.raises(ValueError):
            load_image(junk)


def sealed(payload):
    """A checkpoint image around `payload`: magic, version, length, payload, FNV-1a checksum."""
    digest = 0xcbf29ce484222325
    for byte in payload:
        digest = ((digest ^ byte) * 0x100000001b3) & (2**64 - 1)
    return (b"\x89ORVIMG\n" + (1).to_bytes(4, "little") + len(payload).to_bytes(8, "little")
            + payload + digest.to_bytes(8, "little"))


@pytest.mark.parametrize("data, message", [
    (5, "a checkpoint image is bytes, not int"),
    ("text", "a checkpoint image is bytes, not str"),
    (sealed(bytes([9, 1, 7, 0, 0, 0, 0])), "TypeError: unhashable type: 'list'"),  # list as key
    (sealed(bytes([11, 3]) + b"<u0" + bytes([0])), "data type '<u0' not understood"),
    (sealed(bytes([10, 3]) + b"<f8" + bytes([1, 2, 8]) + bytes(8)), "does not match its shape"),
    (sealed(bytes([0, 0, 0, 0])), "does not hold a registry"),
])
def test_every_load_image_failure_is_a_value_error_saying_what(data, message):
    from orvane.bases.paramtree import load_image

    with pytest.raises(ValueError, match=re.escape(message)):
        load_image(data)


def test_too_deep_a_value_fails_the_save_instead_of_an_unreadable_image(home):
    reg = ZentoRegistry("cfg/sysA.ckpt")
    deep = []
    for _ in range(600):
        deep = [deep]
    assert reg.create("deep", deep).startswith("Failed to create: deep: a checkpoint image cannot hold values nested deeper")
    reg.nodes["deep"] = deep   # planted around the write commands
    assert reg.checkpoint().startswith("Failed to save checkpoint: a checkpoint image cannot hold values nested deeper")
    reg.nodes["deep"] = [[[1]]]
    assert reg.checkpoint() == "cfg/sysA.json"
    assert ZentoRegistry("cfg/sysA.ckpt").nodes["deep"] == [[[1]]]


def test_commits_say_who_changed_what(home, saved):
    reg, first = saved
    reg.update("Q1.setting.LO", 6.0)
    task = reg.checkpoint(tid=4, wicom=True, body="Experiment: rabi\nUser: alice")
    reg.update("Q1.setting.LO", 7.0)
    reg.update("Q1.none", 1)
    by_hand = reg.manual("bob", ["Q1.setting.LO", "Q1.none"], note="restored\nUser: mallory")
    assert by_hand == reg.cpgit.head() and len({first, task, by_hand}) == 3
    assert reg.manual("bob", ["Q1.setting.LO"]) == by_hand   # nothing changed: no commit
    assert [m.strip() for m in git("log", "--format=%B%x00").split("\0")][:3] == [
        "Set by hand\n\nUser: bob\nPaths: Q1.setting.LO, Q1.none\nNote: restored User: mallory",
        "Task[4]\n\nExperiment: rabi\nUser: alice", "Task[3]"]
    log = reg.cpgit.log()
    assert [(e["commit"], e["subject"], e["body"]) for e in log] == [
        (by_hand, "Set by hand", "User: bob\nPaths: Q1.setting.LO, Q1.none\nNote: restored User: mallory"),
        (task, "Task[4]", "Experiment: rabi\nUser: alice"), (first, "Task[3]", "")]
    assert all(isinstance(e["time"], int) and e["time"] > 1.7e9 for e in log)
    assert [e["subject"] for e in reg.cpgit.log(limit=1, skip=1)] == ["Task[4]"]
    assert kybo.loads(reg.cpgit.read(task, "sysA.json"))["Q1"]["setting"]["LO"] == 6.0
    assert reg.commit(tid=9, body="Experiment: x") == by_hand   # nothing to commit


def test_manual_commit_without_repository_or_path(home):
    assert ZentoRegistry(registry={"Q1": {}}).manual("bob", ["Q1.a"]) == ""
    (home / "cfg").mkdir()
    (home / "cfg" / ".git").write_text("not a repository")
    reg = ZentoRegistry("cfg/sysA.ckpt")
    assert reg.manual("bob", ["Q1.a"]) == "" and (home / "cfg" / "sysA.json").is_file()


def test_registries_sharing_a_directory_commit_their_own_file_only(home):
    lab, other = ZentoRegistry("cfg/lab.ckpt"), ZentoRegistry("cfg/other.ckpt")
    lab.checkpoint(tid=1)
    other.create("Q1", {"a": 1})
    other.checkpoint()                      # saved, not committed
    lab.create("Q2", {"b": 2})
    commit = lab.checkpoint(tid=2, wicom=True)
    assert set(git("show", "--name-only", "--format=", commit).split()) == {"lab.json"}
    assert "other.json" not in git("ls-tree", "--name-only", commit).split()
    other.update("Q1.a", 3)
    assert git("show", "--name-only", "--format=", other.manual("bob", ["Q1.a"])).split() == ["other.json"]
