"""The registry as a careless or hostile lab uses it, against the real `zento serve` with two
systems: values the checkpoint cannot store, values too large, changes by hand of every kind,
fits of five points of one shot, submissions padded to 60 KB that fail their parameter check, and
a flood of tasks whose data fill a user's share. Afterwards every system's registry is committed
(its working tree clean, its head holding what the server holds), every commit holds exactly the
change it names and credits the one who made it, no calibrated value moved for a fit held back,
the server's memory is back within 50 MiB of where it was before, and every user reads snapshots
and history.

The normal run floods with a few dozen tasks; `make stress` with a few thousand."""
import sqlite3
import subprocess

import numpy as np
import pytest

import kybo
from processes import resident
from serving import ended, wait_until

MIB = 1 << 20
PAD = 60_000
LIMITS = """[server]
max_waiting = 100000

[limits]
submits_per_minute = {rate}
stored_mib = {stored}
tasks_in_memory = 20
registry_value_mib = 0.0625
registry_mib = 0.5
"""
MEANINGLESS = {"experiment": "rabi", "amplitudes": {"points": 5}, "shots": 1}
HEAVY = {"experiment": "rabi", "amplitudes": {"points": 2000}, "shots": 1}   # 64 KB of data
USERS = {"alice": ("lab", "user"), "mallory": ("lab", "user"), "gus": ("lab", "guest"), "bob": ("lab2", "user")}
UNSTORABLE = [b"\x01\x02", np.array(["a", "b"]), np.array([b"a"]), np.array([1, 2], dtype="timedelta64[s]"),
              np.array(["2024-05-01"], dtype="datetime64[D]")]


def git(home, *args):
    return subprocess.run(["git", "-C", str(home / "cfg"), *args], capture_output=True, text=True,
                          check=True).stdout


def leaves(tree, prefix=""):
    if not isinstance(tree, dict) or not tree:
        return {prefix: tree} if prefix else {}
    found = {}
    for key, value in tree.items():
        found.update(leaves(value, f"{prefix}.{key}" if prefix else key))
    return found


def changed_paths(before, after):
    old, new = leaves(before), leaves(after)
    return {path for path in old.keys() | new.keys() if old.get(path, ...) != new.get(path, ...)}


def version(home, revision, file):
    """A registry's dictionary form as a commit holds it; {} where it holds none."""
    if file not in git(home, "ls-tree", "--name-only", revision).split():
        return {}
    return kybo.loads(git(home, "show", f"{revision}:{file}"))


def commits(home):
    """(subject, body fields, the files it changed, the versions before and after of the one it
    changed) of every commit but the first, oldest first."""
    listed = []
    for record in git(home, "log", "--reverse", "--format=%H%x1f%s%x1f%b%x1e").split("\x1e")[1:-1]:
        commit, subject, body = record.strip("\n").split("\x1f")
        fields = dict(line.split(": ", 1) for line in body.splitlines() if ": " in line)
        files = git(home, "show", "--name-only", "--format=", commit).split()
        listed.append((subject, fields, files, [version(home, rev, files[0]) for rev in (f"{commit}^", commit)]))
    return listed


def attempt(call, *args, **kwargs):
    """The error a call raised (its text), or None."""
    try:
        call(*args, **kwargs)
    except Exception as error:  # whatever the server refused, as the client sees it
        return f"{type(error).__name__}: {error}"
    return None


@pytest.mark.parametrize("flood, rate, stored", [pytest.param(5000, 3000, 120, marks=pytest.mark.stress),
                                                 (100, 30, 1)])
def test_a_hostile_sequence_leaves_every_registry_committed_attributed_and_sane(serve, tmp_path, flood, rate, stored):
    config = tmp_path / "lab.toml"
    config.write_text(LIMITS.format(rate=rate, stored=stored))
    served = serve("home", "--config", str(config))
    admin = served.connect()
    for user, (system, role) in USERS.items():
        admin.adduser(user, system, f"pw-{user}", role=role)
    clients = {user: served.connect(user, f"pw-{user}") for user in USERS}
    alice, mallory, bob = clients["alice"], clients["mallory"], clients["bob"]

    # a calibration on each system, trusted and written
    calibrations = [alice.submit({"experiment": "rabi"}), bob.submit({"experiment": "rabi"})]
    for tid in calibrations:
        assert ended(admin, tid, 300)["result"]["updates"], tid
    calibrated = alice.query("Q0.setting.pi_amp")
    start = resident(served.process.pid)

    # values the checkpoint cannot store, and values too large: refused, naming the path
    for value in UNSTORABLE:
        assert attempt(mallory.update, "Q0.setting.blob", value, create=True, force=True)
    assert "Q0.setting.blob: a checkpoint image cannot hold a value of type 'bytes'" in attempt(
        mallory.update, "Q0.setting.blob", b"\x01", create=True, force=True)
    assert "Z: a checkpoint image cannot hold" in attempt(mallory.create, "Z", {"blob": b"x"})
    assert "more than the 65536 bytes one value may take" in attempt(mallory.update, "Q0.setting.huge", "x" * 200_000, create=True)
    kept = []
    while not (refused := attempt(mallory.update, f"Q0.setting.big{len(kept)}", "x" * PAD, create=True)):
        kept.append(f"Q0.setting.big{len(kept)}")
    assert "the registry would take" in refused and 5 <= len(kept) <= 8
    for path in kept:
        mallory.delete(path)

    # changes by hand: kinds kept, new keys only when asked for
    alice.update("Q0.setting.note", "calibrated by alice", create=True)
    assert "holds a number, not a text" in attempt(mallory.update, "Q0.setting.pi_amp", "abc")
    assert "needs create" in attempt(mallory.update, "Q0.setting.nosuch", 1)
    assert "'update' is refused for role 'guest'" in attempt(clients["gus"].update, "Q0.setting.note", "x")

    # fits of five points of one shot: none writes
    meaningless = [mallory.submit(MEANINGLESS) for _ in range(4)]
    for tid in meaningless:
        result = ended(admin, tid)["result"]
        assert result.get("updates", {}) == {} and (result.get("held") or result.get("error")), result
    assert alice.query("Q0.setting.pi_amp") == calibrated

    # padded bodies that fail their parameter check are refused at submission, and stored nowhere
    assert "unknown parameter" in attempt(mallory.submit, {"experiment": "rabi", "pad": "x" * PAD})
    assert "at most 65536 bytes" in attempt(mallory.submit, {"experiment": "rabi", "pad": "x" * 70_000})
    # the flood: tasks whose data fill mallory's share (each held back), until a limit refuses one
    accepted, refusal = [], None
    for _ in range(flood):
        try:
            accepted.append(mallory.submit(HEAVY))
        except PermissionError as error:
            refusal = str(error)
            break
        ended(admin, accepted[-1], 300)   # its data count once they are saved
    assert refusal and "limits.stored_mib" in refusal, refusal
    burst = [attempt(bob.submit, MEANINGLESS) for _ in range(rate + 1)]
    took = burst.count(None)   # bob's calibration was in the same minute
    assert burst[:took] == [None] * took and took >= rate - 1 and "limits.submits_per_minute" in burst[took]
    # a refused submission is not stored: the next id went to bob
    assert accepted == list(range(accepted[0], accepted[-1] + 1)) and admin.journal(accepted[-1] + 1)["user"] == "bob"
    wait_until(lambda: not admin.tasks(limit=1000, open_only=True), 3600, "the end of the flood")
    for tid in accepted[-20:]:
        entry = admin.journal(tid)
        result = entry["result"] or {}
        assert entry["state"] == "Finished" and (result.get("held") or result.get("error")), entry
        assert not result.get("updates"), entry
    assert alice.query("Q0.setting.pi_amp") == calibrated
    grown = resident(served.process.pid) - start

    # every registry committed after every task: a clean tree whose head holds what the server
    # holds, and each task's index row names a commit of the repository, its own when it wrote
    assert git(served.home, "status", "--porcelain") == ""
    subjects = dict(line.split(" ", 1) for line in git(served.home, "log", "--format=%H %s").splitlines())
    with sqlite3.connect(served.home / "checkpoint.db") as index:
        rows = index.execute("SELECT TID, STATUS, COMMITTED FROM task").fetchall()
    for tid, status, committed in rows:
        assert committed in subjects, (tid, status, committed)
        wrote = (admin.journal(tid)["result"] or {}).get("updates")
        assert (subjects[committed] == f"Task[{tid}]") == bool(wrote), (tid, subjects[committed], wrote)
    for user in ("alice", "bob"):
        assert kybo.loads(git(served.home, "show", f"HEAD:{USERS[user][0]}.json")) == clients[user].snapshot()

    # every commit holds exactly the change it names, credited to whoever made it
    for subject, fields, files, versions in commits(served.home):
        assert len(files) == 1, (subject, files)      # one system's file per commit
        system, changed = files[0][:-len(".json")], changed_paths(*versions)
        if subject.startswith("Task["):
            entry = admin.journal(int(subject[5:-1]))
            assert (fields["User"], fields["Experiment"], entry["system"]) == (
                entry["user"], entry["body"]["experiment"], system)
            assert changed == set(entry["result"]["updates"]), subject
        else:
            assert subject == "Set by hand" and fields["User"] in {u for u, (s, _) in USERS.items() if s == system} | {"zento"}
            named = fields["Paths"].split(", ")
            assert all(any(path == p or path.startswith(p + ".") for p in named) for path in changed), (changed, named)

    # no calibrated value moved by a fit held back, and everyone reads
    assert alice.query("Q0.setting.pi_amp") == calibrated
    for user, client in clients.items():
        assert client.snapshot()["Q0"]["setting"]["pi_amp"] > 0
        assert client.snapshot(tid=calibrations[0 if USERS[user][0] == "lab" else 1])["Q0"]["setting"]
        assert client.commits(limit=50) and isinstance(client.history(), dict)
    print(f"\nflood of {len(accepted)} tasks until refused ({refusal}); server memory "
          f"{start / MIB:.0f} MiB before, {grown / MIB:+.1f} MiB after")
    assert grown < 50 * MIB
