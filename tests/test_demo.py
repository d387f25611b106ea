"""The demo server program run twice on one home, read back with sqlite3, h5py and git."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import h5py

import orvane
from processes import session_processes


def run_demo(home):
    package_root = os.path.dirname(os.path.dirname(orvane.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    env.pop("ZENTO_HOME", None)
    demo = subprocess.Popen([sys.executable, "-m", "zento.demo", str(home)], env=env, cwd=home.parent,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = demo.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(demo.pid, signal.SIGKILL)
        raise
    assert demo.returncode == 0, out + err
    assert session_processes(demo.pid) == [], "the demo left processes behind"
    return out


def git(home, *args):
    return subprocess.run(["git", "-C", str(home / "cfg"), *args], check=True, capture_output=True, text=True).stdout


def test_the_demo_records_indexes_and_commits_each_task_and_runs_again(tmp_path):
    home = tmp_path / "home"
    outputs = [run_demo(home) for _ in range(2)]
    assert all(out.rstrip().endswith("done") for out in outputs)

    with sqlite3.connect(home / "checkpoint.db") as con:
        rows = con.execute("SELECT TID, USER, SYSTEM, STATUS, FILENAME, DATASET, COMMITTED FROM task "
                           "ORDER BY TID").fetchall()
        assert con.execute("SELECT count(*) FROM user WHERE USER = 'demo'").fetchone() == (1,)
    assert [r[:4] for r in rows] == [(1, "demo", "demo", "Finished"), (2, "demo", "demo", "Finished")]

    history = git(home, "log", "--format=%H %s").split("\n")
    for tid, _, _, _, datafile, group, commit in rows:
        assert f"{commit} Task[{tid}]" in history
        with h5py.File(datafile, "r") as f:
            assert f[group]["counts"].shape == (21, 4) and f[group]["freq"].shape == (21, 1)
            assert 0 < f[group]["counts"][:].max() <= 1000
        assert f"Task[{tid}] Archived, fetched counts (21, 4)" in outputs[tid - 1]

    # the second sweep started from the first one's calibration and found the true resonance
    first, second = (json.loads(git(home, "show", f"{r[6]}:demo.json")) for r in rows)
    assert (first["Q0"]["setting"]["LO"], second["Q0"]["setting"]["LO"]) == (4.502e9, 4.5e9)
    assert second["Q1"] == {"setting": {"LO": 4.733e9, "IF": 1.2e8}}
