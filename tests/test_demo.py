"""The demo run twice on one home, as `make demo` runs it: a real `zento serve` calibrating the
demo qubit close to the simulated truth, a plot per task, one registry commit per task, and no
process left behind; read back with sqlite3, git and the PNG files."""
import os
import re
import signal
import sqlite3
import subprocess
import sys

import orvane
from processes import session_processes

EXPERIMENTS = ("spectroscopy", "rabi", "ramsey")


def run_demo(home):
    package_root = os.path.dirname(os.path.dirname(orvane.__file__))
    env = {key: value for key, value in os.environ.items() if not key.startswith("ZENTO_")}
    env["PYTHONPATH"] = package_root
    demo = subprocess.Popen([sys.executable, "-m", "zento.demo", str(home)], env=env, cwd=home.parent,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = demo.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        os.killpg(demo.pid, signal.SIGKILL)
        raise
    assert demo.returncode == 0, out + err
    assert session_processes(demo.pid) == [], "the demo left processes behind"
    return out


def relative_errors(out):
    """PARAMETER -> relative error, from the table of fits against the truth."""
    table = out.split("fitted against the simulated device's truth\n")[1].split("\n\n")[0].splitlines()[1:]
    return {line.split("  ")[0]: float(line.split()[-1]) for line in table}


def test_the_demo_calibrates_plots_and_commits_each_task_and_runs_again(tmp_path):
    home = tmp_path / "home"
    outputs = [run_demo(home) for _ in range(2)]
    assert "demo created successfully!" in outputs[0] and "demo created" not in outputs[1]

    for run, out in enumerate(outputs):
        assert out.rstrip().endswith("server stopped (exit 0), no process left behind")
        tids = [3 * run + n for n in (1, 2, 3)]
        for tid, name in zip(tids, EXPERIMENTS):
            assert re.search(rf"Task\[{tid}\] {name}:/Q0 .* Finished", out)
            assert (home / "plots" / f"task{tid}_{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        errors = relative_errors(out)
        assert abs(errors["frequency (spectroscopy)"]) < 1e-5 and abs(errors["frequency (ramsey)"]) < 1e-6
        assert abs(errors["pi_amp (rabi)"]) < 0.01 and abs(errors["T2* (ramsey)"]) < 0.05
        assert f"registry history: {3 * (run + 1)} commits, one per calibration task" in out
        diff = out.split(f"registry diff Task[{tids[0]}] -> Task[{tids[-1]}]\n")[1].splitlines()
        assert [line.split()[0] for line in diff[1:4]] == ["Q0.setting.T2star", "Q0.setting.frequency",
                                                          "Q0.setting.pi_amp"]

    with sqlite3.connect(home / "checkpoint.db") as db:
        rows = db.execute("SELECT TID, USER, SYSTEM, STATUS, COMMITTED FROM task ORDER BY TID").fetchall()
    assert [row[:4] for row in rows] == [(tid, "demo", "demo", "Finished") for tid in range(1, 7)]
    log = subprocess.run(["git", "-C", str(home / "cfg"), "log", "--format=%H %s"], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    assert [line for line in log if "Task[" in line] == [f"{row[4]} Task[{row[0]}]" for row in reversed(rows)]
