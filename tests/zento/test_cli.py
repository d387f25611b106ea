"""The zento command's client subcommands against the real `zento serve`: each one's main path in
text and in JSON, the credentials `login` stores, files written by fetch and plot read back, watch
ending with the task, and the exit codes: 0 done, 1 usage, 2 refused or failed, 3 cannot connect."""
import io
import json
import re
import stat
import struct
import subprocess
import sys
from types import SimpleNamespace

import h5py
import numpy as np
import pytest
import xarray as xr

from serving import ADMIN_PASSWORD, ended, environment, wait_until
from zento.client.cli import main

PASSWORDS = {"admin": ADMIN_PASSWORD, "ursula": "pw-u", "gustav": "pw-g"}
CLIENT_SUBCOMMANDS = ["login", "help", "whoami", "sysinfo", "shutdown", "submit", "queue", "watch", "cancel", "pause",
                      "resume", "fetch", "plot", "get", "set", "history", "diff", "routine", "schedule"]
ACTIONS = {"routine": ["add", "list", "show", "remove", "run", "runs"],
           "schedule": ["add", "list", "pause", "resume", "remove"]}


@pytest.fixture(scope="module")
def accounts(lab):
    admin = lab.connect()
    admin.adduser("ursula", "lab", PASSWORDS["ursula"])
    admin.adduser("gustav", "lab", PASSWORDS["gustav"], role="guest")
    return admin


@pytest.fixture
def zento(lab, accounts, tmp_path, monkeypatch, capsys):
    """Runs the zento command in this process as a user (None: without credentials); its exit
    code, standard output (parsed with --json) and standard error."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("ZENTO_PORT", str(lab.port))
    for name in ("ZENTO_HOST", "ZENTO_USER", "ZENTO_PASSWORD"):
        monkeypatch.delenv(name, raising=False)

    def run(*args, user="ursula"):
        if user:
            monkeypatch.setenv("ZENTO_USER", user)
            monkeypatch.setenv("ZENTO_PASSWORD", PASSWORDS[user])
        else:
            monkeypatch.delenv("ZENTO_USER", raising=False)
            monkeypatch.delenv("ZENTO_PASSWORD", raising=False)
        try:
            code = main([str(arg) for arg in args])
        except SystemExit as ended:  # argparse: help or a usage error
            code = ended.code
        out, err = capsys.readouterr()
        return SimpleNamespace(code=code, out=out, err=err, json=json.loads(out) if "--json" in args and out else None)
    return run


@pytest.fixture(scope="module")
def finished(lab, accounts):
    """Two finished tasks of the lab: a Rabi and a spectroscopy."""
    tids = [accounts.submit({"experiment": name, "amplitudes": {"points": 11}} if name == "rabi" else
                            {"experiment": name}) for name in ("rabi", "spectroscopy")]
    for tid in tids:
        ended(accounts, tid)
    return tids


def png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", header[16:24])


def test_login_checks_and_stores_the_credentials_for_the_owner_only(zento, tmp_path, monkeypatch):
    monkeypatch.setattr("sys.stdin", io.StringIO("wrong\n"))
    refused = zento("login", "--user", "ursula", "--password-stdin", user=None)
    assert refused.code == 2 and not (tmp_path / "config").exists()

    monkeypatch.setattr("sys.stdin", io.StringIO("pw-u\n"))
    done = zento("login", "--user", "ursula", "--password-stdin", "--json", user=None)
    stored = tmp_path / "config" / "zento" / "credentials.json"
    assert done.code == 0 and done.json["user"] == "ursula" and done.json["stored"] == str(stored)
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600 and stat.S_IMODE(stored.parent.stat().st_mode) == 0o700
    assert zento("get", "Q0.setting.pi_duration", user=None).out == "4e-08\n"  # with the stored ones

    stored.chmod(0o644)
    loose = zento("get", "Q0.setting.pi_duration", user=None)
    assert loose.code == 1 and "chmod 600" in loose.err


def test_submit_prints_the_id_and_with_wait_follows_the_task_to_its_fit(zento):
    queued = zento("submit", "rabi", "amplitudes.points=9", "shots=200", "--priority", "3", "--json")
    assert queued.code == 0 and set(queued.json) == {"tid"}
    watched = zento("watch", queued.json["tid"], "--json")
    assert watched.code == 0 and watched.json["state"] == "Finished" and watched.json["tid"] == queued.json["tid"]

    waited = zento("submit", "rabi", "qubit=Q1", "amplitudes.points=11", "--wait")
    first, update = waited.out.splitlines()
    assert waited.code == 0 and first.startswith("Task[") and " Finished: pi_amp = " in first
    assert update.startswith("  Q1.setting.pi_amp = ")
    assert waited.err.splitlines()[-1].endswith("11/11   100%             Finished")


def test_queue_lists_waiting_and_running_tasks_and_watch_ends_with_the_running_one(zento):
    slow = zento("submit", "rabi", "amplitudes.points=40", "wait=0.05", "--json").json["tid"]
    listed = wait_until(lambda: (found := zento("queue", "--json").json)[0]["status"] == "Running" and found)
    assert [task["tid"] for task in listed] == [slow] and listed[0]["user"] == "ursula"
    assert listed[0]["size"] == 40 and listed[0]["step"] < 40  # the planned steps, not those fed so far
    assert zento("queue").out.split()[:7] == ["TID", "STATUS", "PRIORITY", "USER", "TASK", "PROGRESS", "RESULT"]

    watched = zento("watch")
    assert watched.code == 0 and watched.out.startswith(f"Task[{slow}] Finished: pi_amp = ")
    progress = watched.err.splitlines()
    assert len(progress) >= 3 and all("/40 " in line for line in progress)
    assert progress[-1].endswith("40/40   100%             Finished")
    assert zento("queue").out == "no task waiting or running\n"
    assert slow in [task["tid"] for task in zento("queue", "--all", "--json").json]


def test_cancel_ends_a_running_task_and_watch_reports_it_failed(zento):
    slow = zento("submit", "rabi", "amplitudes.points=400", "wait=0.02", "--json").json["tid"]
    canceled = zento("cancel", slow, "--json")
    assert canceled.code == 0 and canceled.json["tid"] == slow
    watched = zento("watch", slow)
    assert watched.code == 2 and f"Task[{slow}] Canceled" in watched.out


def test_pause_and_resume_are_for_administrators(zento):
    assert zento("pause", "--json", user="admin").json == {"paused": True}
    assert zento("resume", user="admin").out == "pipeline resumed\n"
    refused = zento("pause")
    assert refused.code == 2 and "'suspend' is refused for role 'user'" in refused.err


@pytest.mark.parametrize("suffix", [".h5", ".nc", ".npz"])
def test_fetch_writes_the_task_sorted_along_its_axis(zento, finished, tmp_path, suffix):
    tid, path = finished[0], tmp_path / f"rabi{suffix}"
    fetched = zento("fetch", tid, "-o", path, "--json")
    assert fetched.code == 0 and fetched.json["points"] == 11 and "fit" in fetched.json["variables"]
    if suffix == ".h5":
        with h5py.File(path, "r") as file:
            amplitude, population = file["amplitude"][()], file["population"][()]
            assert file.attrs["tid"] == tid and json.loads(file["population"].attrs["dims"]) == ["amplitude"]
    elif suffix == ".nc":
        with xr.open_dataset(path) as dataset:
            amplitude, population = dataset["amplitude"].values, dataset["population"].values
            assert dataset.attrs["experiment"] == "rabi" and dataset.attrs["summary"].startswith("pi_amp")
    else:
        with np.load(path) as arrays:
            amplitude, population = arrays["amplitude"], arrays["population"]
            assert json.loads(str(arrays["attrs"]))["tid"] == tid
    np.testing.assert_array_equal(amplitude, np.linspace(0, 1, 11))
    assert population.shape == (11,)
    assert zento("fetch", tid, "-o", path).out == f"Task[{tid}]: 11 points of amplitude, counts, fit, " \
                                                  f"frequency, population written to {path}\n"


@pytest.mark.parametrize("dpi, size", [(None, (640, 400)), (50, (320, 200))])
def test_plot_writes_a_png_of_the_figure(zento, finished, tmp_path, dpi, size):
    path = tmp_path / "rabi.png"
    plotted = zento("plot", finished[0], "-o", path, "--json", *(["--dpi", dpi] if dpi else []))
    assert plotted.code == 0 and plotted.json == {"tid": finished[0], "file": str(path), "width": size[0],
                                                  "height": size[1]}
    assert png_size(path) == size


def test_get_and_set_registry_paths(zento):
    assert zento("set", "Q0.setting.note", '{"by": "hand", "n": 2}').code == 0
    assert zento("get", "Q0.setting.note", "--json").json == {"by": "hand", "n": 2}
    assert zento("set", "Q0.setting.label", "plain text", "--json").json == {"path": "Q0.setting.label",
                                                                              "value": "plain text"}
    lines = zento("get", "Q0.setting").out.splitlines()
    assert lines[0].split() == ["PATH", "VALUE"] and ["Q0.setting.note.by", "hand"] in [line.split() for line in lines]
    assert zento("get", "*.setting.label").out.splitlines()[1].split() == ["Q0.setting.label", "plain", "text"]
    zento("set", "Q0.setting.trap", "\x1b[2J")
    assert zento("get", "Q0.setting.trap").out == "\\x1b[2J\n"  # escaped: it would clear the screen
    missing = zento("get", "Q0.setting.nope")
    assert missing.code == 2 and "Q0.setting.nope not found" in missing.err
    assert zento("set", "Q0.setting.x", "1", user="gustav").code == 2


def test_history_and_diff_show_what_tasks_committed(zento, finished):
    rabi, spectroscopy = finished
    commits = zento("history", "--json").json
    tids = [commit["tid"] for commit in commits]
    assert rabi in tids and spectroscopy in tids and len({commit["commit"] for commit in commits}) == len(commits)
    followed = zento("history", "Q0.setting.frequency", "--json").json
    assert followed[-1]["value"] == zento("get", "Q0.setting.frequency", "--json").json
    assert zento("history", "Q0.setting.frequency").out.split()[:5] == ["TID", "COMMIT", "TIME", "EXPERIMENT",
                                                                          "Q0.setting.frequency"]
    changed = zento("diff", rabi, spectroscopy, "--json").json
    assert list(changed) == ["Q0.setting.frequency"] and set(changed["Q0.setting.frequency"]) == {"a", "b"}
    assert zento("diff", rabi, spectroscopy).out.split()[:3] == ["PATH", f"Task[{rabi}]", f"Task[{spectroscopy}]"]
    assert zento("diff", rabi, rabi).out == f"no difference between Task[{rabi}] and Task[{rabi}]\n"


def test_help_sysinfo_and_shutdown(zento, serve):
    listed = {row["command"]: row["level"] for row in zento("help", "--json", user=None).json}
    assert listed["submit"] == "write" and listed["shutdown"] == "admin" and listed["help"] == "anyone"
    assert "submit(body: 'dict', priority: 'int' = 0" in zento("help", "submit", user=None).out
    listing = zento("help", user=None).out
    assert "journal" in listing and "Subcommands of this command line" in listing
    assert all(name in listing.split("Subcommands")[-1] for name in ["serve", *CLIENT_SUBCOMMANDS])
    assert zento("help", "build", user=None).code == 2
    assert {"cpu", "mem", "sent", "recv"} <= set(zento("sysinfo", "--json").json)
    assert zento("shutdown").code == 2

    own = serve("own")
    stopped = zento("shutdown", "--port", own.port, "--json", user="admin")
    assert stopped.code == 0 and stopped.json == {"reply": "shutting down"} and own.process.wait(60) == 0


@pytest.mark.parametrize("args, user, code, message", [
    (["submit", "rabi", "points"], "ursula", 1, "invalid"),
    (["submit", "rabi", "a=1", "a.b=2"], "ursula", 1, "a is given a value and nested keys"),
    (["fetch", "1", "-o", "data.txt"], "ursula", 1, "invalid"),
    (["queue", "--port", "70000"], "ursula", 1, "invalid port"),
    (["frobnicate"], "ursula", 1, "invalid choice"),
    (["submit", "rabi", "--priority", "5000"], "ursula", 2, "priority must be between -1000 and 1000"),
    (["submit", "rabi", "shots=0", "--wait"], "ursula", 2, "parameter 'shots' must be between"),
    (["submit", "rabi"], "gustav", 2, "'submit' is refused for role 'guest'"),
    (["queue"], None, 2, "run `zento login`"),
    (["cancel", "99999"], "admin", 2, "no task 99999"),
    (["routine", "add", "r"], "ursula", 1, "give the routine's steps, or --file"),
    (["routine", "add", "r", "qubit=Q0"], "ursula", 1, "invalid step value"),
    (["schedule", "add", "r"], "ursula", 1, "one of the arguments --every --at is required"),
])
def test_exit_codes_of_usage_errors_and_refusals(zento, args, user, code, message):
    done = zento(*args, user=user)
    assert done.code == code and message in done.err + done.out


@pytest.mark.parametrize("name", [name for name in CLIENT_SUBCOMMANDS if name not in ACTIONS] +
                         [f"{group} {action}" for group, actions in ACTIONS.items() for action in actions])
def test_every_subcommand_explains_itself(zento, name):
    helped = zento(*name.split(), "--help")
    assert helped.code == 0 and helped.out.startswith(f"usage: zento {name} [-h] [--host HOST] [--port PORT]")
    assert all(option in helped.out for option in ("[--cafile CAFILE]", "[--certfile CERTFILE]", "[--json]"))


def test_help_loads_neither_the_server_nor_the_factory_nor_scipy(lab, zento_program, tmp_path):
    env = {**environment(zento_program, password=None), "XDG_CONFIG_HOME": str(tmp_path), "ZENTO_PORT": str(lab.port)}
    done = subprocess.run([sys.executable, "-X", "importtime", "-m", "zento", "help"], env=env, capture_output=True,
                          text=True, timeout=60)
    imported = {line.rsplit("|", 1)[-1].strip() for line in done.stderr.splitlines() if line.startswith("import time:")}
    assert done.returncode == 0 and "submit" in done.stdout and "zento.client.cli" in imported
    assert [name for name in imported if name.startswith(("orvane.factory", "zento.server", "scipy"))] == []


def test_the_program_answers_help_and_exit_3_when_nothing_listens(zento_program, unused_port, tmp_path):
    env = {**environment(zento_program, password=None), "XDG_CONFIG_HOME": str(tmp_path)}
    helped = subprocess.run([str(zento_program), "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0 and all(name in helped.stdout for name in CLIENT_SUBCOMMANDS)
    assert "Exit codes: 0 done, 1 usage, 2 refused or failed on the server, 3 cannot connect" in helped.stdout
    env.update(ZENTO_PORT=str(unused_port), ZENTO_USER="x", ZENTO_PASSWORD="y")
    unreachable = subprocess.run([str(zento_program), "queue", "--json"], env=env, capture_output=True, text=True,
                                 timeout=60)
    assert unreachable.returncode == 3 and "cannot reach ZentoServer" in unreachable.stderr


def test_routine_and_schedule_subcommands(zento, tmp_path):
    steps = tmp_path / "steps.json"
    steps.write_text('[{"experiment": "rabi", "amplitudes": {"stop": 0.2}}]')
    added = zento("routine", "add", "cli-cal", 'rabi qubit=["Q0","Q1"] amplitudes.points=11', "--file", steps, "--json")
    assert added.code == 0 and added.json["steps"] == [
        {"experiment": "rabi", "qubit": ["Q0", "Q1"], "amplitudes": {"points": 11}},
        {"experiment": "rabi", "amplitudes": {"stop": 0.2}}]
    assert "cli-cal  rabi, rabi  ursula" in zento("routine", "list").out
    ran = zento("routine", "run", "cli-cal", "--wait")   # the second sweep ends before the pi amplitude
    assert ran.code == 2 and "Finished: Q0: pi_amp = " in ran.out
    assert re.search(r"Run\[\d+\] Stopped: step 2 \(rabi, task \d+\): no fit: rabi: ", ran.out)
    shown = zento("routine", "show", "cli-cal", "--json").json
    assert shown["runs"][-1]["state"] == "Stopped" and len(shown["runs"][-1]["tids"]) == 2

    assert zento("schedule", "add", "cli-cal", "--at", "07:00", "--name", "morning").out == \
        "schedule morning runs routine cli-cal at 07:00\n"
    (listed,) = zento("schedule", "list", "--json").json
    assert (listed["when"], listed["next"][-8:], listed["paused"]) == ("at 07:00", "07:00:00", False)
    assert zento("schedule", "pause", "morning").code == 0 and zento("schedule", "list", "--json").json[0]["paused"]
    assert zento("schedule", "resume", "morning").code == 0 and not zento("schedule", "list", "--json").json[0]["paused"]
    assert zento("routine", "remove", "cli-cal").code == 2   # a schedule runs it
    assert zento("schedule", "remove", "morning").code == 0 and zento("routine", "remove", "cli-cal").code == 0
    assert zento("schedule", "list").out == "no schedule yet\n"
