"""The zento command's client subcommands against the real `zento serve`: each one's main path in
text and in JSON, the credentials `login` stores, files written by fetch and plot read back, watch
ending with the task, and the exit codes: 0 done, 1 usage or a fit not written, 2 refused or failed, 3
cannot connect."""
import io
import json
import re
import signal
import sqlite3
import stat
import threading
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
from zento.version import VERSION

PASSWORDS = {"admin": ADMIN_PASSWORD, "ursula": "pw-u", "gustav": "pw-g"}
CLIENT_SUBCOMMANDS = ["login", "help", "whoami", "sysinfo", "shutdown", "log", "passwd", "submit", "queue", "watch",
                      "search", "cancel", "pause", "resume", "experiments", "fetch", "plot", "get", "set", "restore", "history", "diff",
                      "routine", "schedule", "user"]
ACTIONS = {"routine": ["add", "list", "show", "remove", "run", "runs"],
           "schedule": ["add", "list", "pause", "resume", "remove"], "user": ["add", "list", "remove", "role"]}
COMPLETE = 'source <(zento completion bash); COMP_WORDS=({words}); COMP_CWORD={at}; _zento; echo "${{COMPREPLY[*]}}"'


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
    before = zento("get", "Q1.setting.pi_amp", "--json").json
    queued = zento("submit", "rabi", "qubit=Q1", "amplitudes.points=9", "shots=200", "--priority", "3", "--json")
    assert queued.code == 0 and set(queued.json) == {"tid"}
    watched = zento("watch", queued.json["tid"], "--json")   # a fit Rabi does not trust: exit 1
    assert watched.code == 1 and watched.json["state"] == "Finished" and watched.json["tid"] == queued.json["tid"]
    assert watched.json["held"] == "rabi: 9 points, fewer than the 11 an update needs"
    assert watched.json["updates"] == {} and list(watched.json["proposed"]) == ["Q1.setting.pi_amp"]
    assert zento("get", "Q1.setting.pi_amp", "--json").json == before
    assert "  held back: rabi: 9 points" in zento("watch", queued.json["tid"]).out

    dry = zento("submit", "rabi", "qubit=Q1", "amplitudes.points=11", "--no-update", "--wait")
    assert dry.code == 0 and dry.out.splitlines()[1:3] == ["  not written: --no-update",
                                                           f"  Q1.setting.pi_amp would be {dry.out.split()[-1]}"]
    assert zento("get", "Q1.setting.pi_amp", "--json").json == before

    waited = zento("submit", "rabi", "qubit=Q1", "amplitudes.points=11", "--wait")
    first, update = waited.out.splitlines()
    assert waited.code == 0 and first.startswith("Task[") and " Finished: pi_amp = " in first
    assert update.startswith("  Q1.setting.pi_amp = ")
    assert waited.err.splitlines()[-1].endswith("11/11   100%             Finished")


def test_experiments_lists_them_and_shows_one_s_parameters_as_submit_help_does(zento):
    listed = zento("experiments", "--json").json
    assert sorted(listed["experiments"]) == ["rabi", "ramsey", "spectroscopy", "t1"] and listed["errors"] == []
    lines = zento("experiments").out.splitlines()
    assert lines[0].split() == ["EXPERIMENT", "PARAMETERS", "WRITES"]
    assert lines[1].split()[:5] == ["rabi", "qubit,", "shots,", "seed,", "amplitudes"]
    assert zento("experiments", "rabi", "--json").json["parameters"]["shots"] == {
        "kind": "integer", "default": 1000, "low": 1, "high": 100000, "doc": "repetitions per point"}
    described = zento("experiments", "ramsey").out.splitlines()
    assert described[0].startswith("parameters of ramsey (KEY=VALUE; a sweep's keys dotted, such as delays.points=21)")
    assert described[1].split() == ["PARAMETER", "KIND", "DEFAULT", "RANGE", "UNIT", "HELP"]
    rows = {line.split()[0]: line for line in described[2:described.index("")]}
    assert rows["detuning"].split()[:6] == ["detuning", "number", "500000.0", "1000", "to", "5e+07"]
    assert "Hz" in rows["detuning"].split() and "5 to 10000 points" in rows["delays"]
    helped = zento("submit", "ramsey", "--help")
    assert helped.code == 0 and helped.out.startswith("usage: zento submit [-h]")
    assert helped.out.endswith("\n".join(described) + "\n")
    unknown = zento("experiments", "rabbi")
    assert unknown.code == 2 and unknown.err.endswith("; did you mean 'rabi'?\n")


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


def test_cancel_answers_in_one_shape_and_exit_1_when_nothing_was_canceled(zento, lab):
    slow = zento("submit", "rabi", "amplitudes.points=400", "wait=0.02", "--json").json["tid"]
    wait_until(lambda: lab.connect().track(slow)["step"] > 0, what="a step of the running task")
    zento("pause", user="admin")
    waiting = zento("submit", "rabi", "--json").json["tid"]
    zento("resume", user="admin")
    assert zento("cancel", waiting).out == f"task {waiting} canceled: it was waiting and will not run\n"
    canceled = zento("cancel", slow, "--json")
    assert canceled.code == 0 and canceled.json == {
        "tid": slow, "canceled": True,
        "message": f"task {slow} canceled: it stops after the step in hand and keeps the steps made"}
    watched = zento("watch", slow)
    assert watched.code == 2 and f"Task[{slow}] Canceled" in watched.out
    again = zento("cancel", slow)
    assert again.code == 1 and again.out == f"task {slow} not canceled: it has already been canceled\n"
    listed = {task["tid"]: task for task in zento("queue", "--all", "--json").json}
    assert listed[slow]["status"] == "Canceled" and listed[slow]["summary"] == "canceled by a client"
    done = zento("submit", "rabi", "amplitudes.points=5", "--wait", "--json").json["tid"]
    assert zento("cancel", done).out == f"task {done} not canceled: it has already finished\n"


def test_fetch_diff_and_help_explain_what_the_server_refused(zento, lab, finished, tmp_path):
    slow = zento("submit", "rabi", "amplitudes.points=200", "wait=0.05", "--json").json["tid"]
    waiting = zento("submit", "rabi", "--json").json["tid"]
    wait_until(lambda: lab.connect().track(slow)["step"] > 0, what="a step of the running task")
    zento("cancel", waiting)
    never = zento("fetch", waiting, "-o", tmp_path / "y.h5")
    assert never.err == f"zento fetch: task {waiting} was canceled before it recorded any data\n"
    running = zento("fetch", slow, "-o", tmp_path / "x.h5")
    assert running.code == 2
    assert re.fullmatch(rf"zento fetch: task {slow} is still running \(\d+/200 steps\); use `zento watch {slow}` "
                        r"or fetch it when it has finished\n", running.err), running.err
    diffed = zento("diff", finished[0], slow)
    assert diffed.err == f"zento diff: task {slow} has not finished: the registry version of a task is " \
                         f"committed when it ends\n"
    zento("cancel", slow)
    missing = zento("diff", finished[0], 99999, user="admin")
    assert missing.err == "zento diff: task 99999 has no registry version: there is no such task, or it never ran\n"
    unknown = zento("help", "nosuch")
    assert unknown.code == 2 and unknown.err == "zento help: no command 'nosuch'; `zento help` lists the commands\n"


def test_queue_and_watch_say_paused_while_the_pipeline_is_suspended(zento, lab):
    slow = zento("submit", "rabi", "amplitudes.points=30", "wait=0.02", "--json").json["tid"]
    wait_until(lambda: lab.connect().track(slow)["step"] > 0, what="a step of the running task")
    zento("pause", user="admin")
    assert [task["status"] for task in zento("queue", "--json").json] == ["Paused"]
    assert zento("queue").out.splitlines()[1].split()[:2] == [str(slow), "Paused"]
    resume = threading.Timer(1.5, lambda: lab.connect().resume())
    resume.start()
    watched = zento("watch", slow)
    resume.join()
    states = [line.split()[-1] for line in watched.err.splitlines()]
    assert states[0] == "Paused" and "ETA" not in watched.err.splitlines()[0] and states[-1] == "Finished"


def test_administrators_manage_accounts_and_a_user_changes_the_password(zento, monkeypatch, tmp_path):
    monkeypatch.setitem(PASSWORDS, "nina", "pw-n")
    monkeypatch.setattr("sys.stdin", io.StringIO("pw-n\n"))
    made = zento("user", "add", "nina", "--system", "lab", "--role", "guest", "--password-stdin", "--json",
                 user="admin")
    assert made.code == 0 and made.json == {"user": "nina", "system": "lab", "role": "guest"}
    monkeypatch.setattr("sys.stdin", io.StringIO("other\n"))
    taken = zento("user", "add", "NINA", "--system", "lab2", "--password-stdin", user="admin")
    assert taken.code == 2 and "an account 'nina' exists already" in taken.err
    listed = {row["user"]: row for row in zento("user", "list", "--json", user="admin").json}
    assert (listed["nina"]["role"], listed["nina"]["system"]) == ("guest", "lab")
    assert zento("user", "list", user="admin").out.split()[:5] == ["USER", "ROLE", "SYSTEM", "EMAIL", "CREATED"]
    assert zento("user", "role", "nina", "user", user="admin").out == "nina is user now\n"
    assert zento("whoami", "--json", user="nina").json["role"] == "user"
    refused = zento("user", "list")
    assert refused.code == 2 and "'users' is refused for role 'user'" in refused.err

    monkeypatch.setattr("sys.stdin", io.StringIO("pw-n\n"))
    assert zento("login", "--user", "nina", "--password-stdin", user=None).code == 0
    monkeypatch.setattr("sys.stdin", io.StringIO("wrong\nnew-n\n"))
    assert "Wrong password" in zento("passwd", "--password-stdin", user=None).err
    monkeypatch.setattr("sys.stdin", io.StringIO("pw-n\nnew-n\n"))
    changed = zento("passwd", "--password-stdin", user=None)
    assert changed.code == 0 and changed.out == "password of nina changed\n"
    assert zento("whoami", "--json", user=None).json["user"] == "nina"  # the stored credentials follow
    assert zento("whoami", user="nina").code == 2  # the old password no more

    assert zento("user", "remove", "nina", user="admin").out == "account nina removed\n"
    assert "no account 'nina'" in zento("user", "remove", "nina", user="admin").err
    assert zento("whoami", user=None).code == 2
    assert "you cannot remove your own account" in zento("user", "remove", "admin", user="admin").err


def test_the_log_shows_its_newest_lines_and_follows_what_is_written(zento, zento_program, lab, tmp_path):
    newest = zento("log", "--lines", "5", "--json", user="admin").json
    assert len(newest["text"].splitlines()) == 5 and newest["text"].startswith("[")
    assert zento("log").code == 2
    env = {**environment(zento_program, password=None), "XDG_CONFIG_HOME": str(tmp_path),
           "ZENTO_PORT": str(lab.port), "ZENTO_USER": "admin", "ZENTO_PASSWORD": ADMIN_PASSWORD}
    follow = subprocess.Popen([str(zento_program), "log", "--follow", "--lines", "1"], env=env,
                              stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(follow.stdout), daemon=True)
    reader.start()
    tid = zento("submit", "rabi", "amplitudes.points=5", "--json").json["tid"]
    wait_until(lambda: any(f"Task[{tid}]" in line for line in lines), what="the task in the followed log")
    follow.send_signal(signal.SIGINT)
    assert follow.wait(60) == 0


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
            assert file.attrs["tid"] == tid and file["population"].dims[0].keys() == ["amplitude"]
    elif suffix == ".nc":
        with xr.open_dataset(path, engine="h5netcdf") as dataset:
            amplitude, population = dataset["amplitude"].values, dataset["population"].values
            assert dataset.attrs["experiment"] == "rabi" and dataset.attrs["summary"].startswith("pi_amp")
    else:
        with np.load(path) as arrays:
            amplitude, population = arrays["amplitude"], arrays["population"]
            assert json.loads(str(arrays["attrs"]))["tid"] == tid
    np.testing.assert_array_equal(amplitude, np.linspace(0, 1, 11))
    assert population.shape == (11,)
    assert zento("fetch", tid, "-o", path).out == f"Task[{tid}]: 11 points of amplitude, counts, fit, frequency, " \
                                                  f"population; fitted background, contrast, pi_amp with standard " \
                                                  f"errors; written to {path}\n"


@pytest.mark.parametrize("dpi, size", [(None, (640, 400)), (50, (320, 200))])
def test_plot_writes_a_png_of_the_figure(zento, finished, tmp_path, dpi, size):
    path = tmp_path / "rabi.png"
    plotted = zento("plot", finished[0], "-o", path, "--json", *(["--dpi", dpi] if dpi else []))
    assert plotted.code == 0 and plotted.json == {"tid": finished[0], "file": str(path), "width": size[0],
                                                  "height": size[1]}
    assert png_size(path) == size


def test_get_and_set_registry_paths(zento):
    assert zento("set", "Q0.setting.note", '{"by": "hand", "n": 2}', "--create").code == 0
    assert zento("get", "Q0.setting.note", "--json").json == {"by": "hand", "n": 2}
    assert zento("set", "Q0.setting.label", "plain text", "--create", "--json").json == {
        "path": "Q0.setting.label", "value": "plain text", "saved": True}
    lines = zento("get", "Q0.setting").out.splitlines()
    assert lines[0].split() == ["PATH", "VALUE"] and ["Q0.setting.note.by", "hand"] in [line.split() for line in lines]
    assert zento("get", "*.setting.label").out.splitlines()[1].split() == ["Q0.setting.label", "plain", "text"]
    zento("set", "Q0.setting.trap", "\x1b[2J", "--create")
    assert zento("get", "Q0.setting.trap").out == "\\x1b[2J\n"  # escaped: it would clear the screen
    missing = zento("get", "Q0.setting.nope")
    assert missing.code == 2 and "Q0.setting.nope not found" in missing.err
    assert zento("set", "Q0.setting.x", "1", user="gustav").code == 2


@pytest.mark.parametrize("args, message", [
    (["Q0.setting.pi_duration", "abc"], "Q0.setting.pi_duration holds a number, not a text such as 'abc'; force replaces it"),
    (["Q0.setting.pi_amp", "[1, 2]"], "Q0.setting.pi_amp holds a number, not a list"),
    (["Q0.setting.pi_ampp", "0.4"], "Q0.setting.pi_ampp does not exist; writing it needs create (did you mean Q0.setting.pi_amp?)"),
    (["Q0.setting.blob", '{"when": [1, {"2": 3}]}', "--create", "--force"], None),
    (["Q9.setting.x", "1", "--create"], "Failed to update Q9.setting.x: \"'Q9' not found!\""),
])
def test_set_keeps_the_kind_and_makes_new_keys_only_when_asked(zento, args, message):
    done = zento("set", *args)
    if message is None:
        assert done.code == 0
    else:
        assert done.code == 2 and message in done.err


def test_set_force_replaces_a_value_of_another_kind(zento):
    zento("set", "Q0.setting.kinds", "1", "--create")
    assert zento("set", "Q0.setting.kinds", "one").code == 2
    assert zento("set", "Q0.setting.kinds", "one", "--force").code == 0
    assert zento("get", "Q0.setting.kinds").out == "one\n"


def test_experiments_lists_each_experiment_with_the_limits_its_fits_must_meet(zento):
    listed = zento("experiments").out.splitlines()
    assert listed[0].split() == ["EXPERIMENT", "PARAMETERS", "WRITES"] and listed[2].startswith("ramsey ")
    rabi = zento("experiments", "rabi").out
    assert "amplitudes  sweep" in rabi and "  at least 11 points and 100 shots per point" in rabi
    assert "  each written value's standard error within 1e-05 .. 0.05 of its scale" in rabi
    assert "  pi_amp inside the range the sweep measured" in rabi and "writes: <qubit>.setting.pi_amp" in rabi
    assert zento("experiments", "rabi", "--json").json["limits"]["reduced_chi2"] == [0.1, 5.0]
    assert zento("experiments", "t2").code == 2


def test_history_and_diff_show_what_each_commit_changed_and_who(zento, finished):
    rabi, spectroscopy = finished
    zento("set", "Q0.setting.mark", "1", "--create")
    commits = zento("history", "--json").json
    assert (commits[0]["subject"], commits[0]["user"], commits[0]["paths"]) == ("Set by hand", "ursula", ["Q0.setting.mark"])
    by_task = {commit["tid"]: commit for commit in commits if commit["tid"] is not None}
    assert (by_task[rabi]["experiment"], by_task[rabi]["user"]) == ("rabi", "admin")
    assert list(by_task[rabi]["updates"]) == ["Q0.setting.pi_amp"]
    assert list(by_task[spectroscopy]["updates"]) == ["Q0.setting.frequency"]
    assert len({commit["commit"] for commit in commits}) == len(commits)
    followed = zento("history", "Q0.setting.frequency", "--json").json
    assert followed[0]["value"] == zento("get", "Q0.setting.frequency", "--json").json
    assert followed[0]["tid"] == spectroscopy
    assert zento("history", "Q0.setting.frequency").out.split()[:5] == ["COMMIT", "TIME", "USER", "WHAT",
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


@pytest.mark.parametrize("when", ["--wait", "--now"])
def test_shutdown_with_a_task_running_asks_for_now_or_wait(zento, serve, when):
    own = serve("own")
    admin = own.connect()
    running = admin.submit({"experiment": "rabi", "amplitudes": {"points": 60}, "wait": 0.05})
    waiting = admin.submit({"experiment": "rabi"})
    wait_until(lambda: admin.track(running)["step"] > 0, what="a step of the running task")
    asked = zento("shutdown", "--port", own.port, user="admin")
    assert asked.code == 2 and re.fullmatch(
        rf"zento shutdown: task {running} is running \(\d+/60 steps\): `zento shutdown --wait` lets it finish "
        r"first \(no other task starts\), `zento shutdown --now` stops it \(it ends failed\)\n", asked.err)
    done = zento("shutdown", "--port", own.port, when, user="admin")
    assert done.code == 0 and own.process.wait(60) == 0
    assert done.out == ("shutting down\n" if when == "--now" else
                        f"shutting down once Task[{running}] has ended; no other task starts\n")
    with sqlite3.connect(own.home / "checkpoint.db") as db:
        states = dict(db.execute("SELECT TID, STATE FROM journal"))
    assert states == {running: "Finished" if when == "--wait" else states[running], waiting: "Pending"}
    assert when == "--wait" or states[running] in ("Running", "Failed")  # failed at the latest on the next start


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
    assert "Exit codes: 0 done, 1 usage or a task's fit not written to the registry" in helped.stdout
    env.update(ZENTO_PORT=str(unused_port), ZENTO_USER="x", ZENTO_PASSWORD="y")
    unreachable = subprocess.run([str(zento_program), "queue", "--json"], env=env, capture_output=True, text=True,
                                 timeout=60)
    assert unreachable.returncode == 3 and "cannot reach ZentoServer" in unreachable.stderr


def test_the_version_and_a_reader_that_stops_reading(zento_program, lab, tmp_path):
    env = {**environment(zento_program, password=None), "XDG_CONFIG_HOME": str(tmp_path)}
    version = subprocess.run([str(zento_program), "--version"], env=env, capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stdout == f"zento {VERSION}\n"
    for args in (["--help"], ["help", "--port", str(lab.port)]):
        # the reader is gone before a line is written, as `zento help | head -2` ends for long answers
        process = subprocess.Popen([str(zento_program), *args], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        process.stdout.close()
        assert process.wait(60) == 0 and process.stderr.read() == ""
        process.stderr.close()


@pytest.mark.parametrize("words, at, offered", [
    ("zento se", 1, "serve search set"),
    ("zento --v", 1, "--version"),
    ("zento fetch --o", 2, "--output"),
    ("zento completion z", 2, "zsh"),
    ("zento queue --a", 2, "--all"),
])
def test_bash_completes_subcommands_options_and_choices(zento_program, tmp_path, words, at, offered):
    env = environment(zento_program, password=None)
    run = subprocess.run(["bash", "-c", COMPLETE.format(words=words, at=at)], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.split() == offered.split(), run.stderr


def test_the_zsh_completion_script_reads_as_zsh(zento_program, tmp_path):
    env = environment(zento_program, password=None)
    script = tmp_path / "_zento"
    script.write_text(subprocess.run([str(zento_program), "completion", "zsh"], env=env, capture_output=True,
                                     text=True, timeout=60, check=True).stdout)
    text = script.read_text()
    assert text.startswith("#compdef zento\n") and "'submit:queue an experiment task'" in text
    assert "'--output[the file; its suffix picks the format: .h5, .hdf5, .nc, .npz]:value:_files'" in text
    checked = subprocess.run(["zsh", "-n", str(script)], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stderr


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


# what a subcommand may import: the fast ones start without the numeric stack
PROBE = """import sys
from zento.client.cli import main
try:
    main(sys.argv[1:])
except SystemExit:
    pass
print(sorted(name for name in ("numpy", "xarray", "scipy", "pandas", "matplotlib") if name in sys.modules))"""


@pytest.mark.parametrize("argv, loaded", [
    (["queue"], []),
    (["get", "Q0.setting.pi_amp"], []),
    (["--help"], []),
    (["fetch", "{tid}", "-o", "{tmp}/task.h5"], ["numpy"]),   # written without xarray, scipy or plots
])
def test_a_subcommand_imports_only_what_it_needs(zento_program, lab, finished, tmp_path, argv, loaded):
    argv = [arg.format(tid=finished[0], tmp=tmp_path) for arg in argv]
    env = {**environment(zento_program), "ZENTO_PORT": str(lab.port), "ZENTO_USER": "admin",
           "ZENTO_PASSWORD": ADMIN_PASSWORD}
    run = subprocess.run([sys.executable, "-c", PROBE, *argv], capture_output=True, text=True, env=env, timeout=120)
    assert run.stdout.splitlines()[-1] == repr(loaded), run.stderr
