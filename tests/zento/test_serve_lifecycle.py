"""The life of the real `zento serve` process: a clean stop on SIGINT, SIGTERM or a client's
shutdown; a restart after SIGKILL that runs the waiting tasks, marks the cut-off one failed (or
finished, when its data were saved whole) and loses nothing saved; restart and reboot (on the same port); the first start's administrator; the
configuration file."""
import json
import re
import signal
import sqlite3
import subprocess
import textwrap

import kybo
import numpy as np
import pytest

from processes import session_processes
from serving import ended, environment, wait_until

INTERRUPTED = "the server stopped while the task ran"


def index(home, tid, columns="USER, PRIORITY, STATUS"):
    with sqlite3.connect(home / "checkpoint.db") as db:
        return db.execute(f"SELECT {columns} FROM task WHERE TID = ?", (tid,)).fetchone()


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGINT", "shutdown"])
def test_a_stop_saves_the_registry_and_memory_log_and_ends_every_process(serve, stop):
    served = serve()
    admin = served.connect()
    ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}))
    admin.update("Q0.setting.pi_amp", 0.4321)  # not saved by any task
    if stop == "shutdown":
        assert admin.shutdown() == "shutting down"
        assert served.process.wait(60) == 0
    else:
        assert served.stop(getattr(signal, stop)) == 0
    assert "zento serve: stopped" in served.output
    assert session_processes(served.process.pid) == []
    saved = json.loads((served.home / "cfg" / "lab.json").read_text())
    assert saved["Q0"]["setting"]["pi_amp"] == 0.4321
    assert list((served.home / "log" / "memory").glob("*.json"))


def test_after_sigkill_the_waiting_tasks_run_the_cut_one_failed_and_nothing_saved_is_lost(serve):
    served = serve()
    admin = served.connect()
    admin.adduser("ursula", "lab", "pw-u")
    ursula = served.connect("ursula", "pw-u")
    done = admin.submit({"experiment": "rabi"})
    ended(admin, done)
    saved = admin.load(done)

    cut = admin.submit({"experiment": "rabi", "amplitudes": {"points": 1000}, "wait": 0.02})
    waiting = [ursula.submit({"experiment": "rabi"}, priority=3),
               admin.submit({"experiment": "spectroscopy"}, priority=1)]
    wait_until(lambda: admin.track(cut)["step"] > 5, what="steps of the running task")
    served.kill()

    again = serve()
    assert "2 waiting task(s) queued again, 1 interrupted task(s) marked failed" in again.output
    admin = again.connect()
    assert admin.journal(cut)["state"] == "Failed" and admin.journal(cut)["reason"] == INTERRUPTED
    assert admin.track(cut)["status"] == "Failed" and index(again.home, cut)[2] == "Failed"
    # its group holds the task and the reason, as that of a task failing while running does
    assert admin.load(cut)["meta"]["error"] == INTERRUPTED and admin.load(cut)["task"]["wait"] == 0.02
    assert [ended(admin, tid)["state"] for tid in waiting] == ["Finished", "Finished"]
    assert [index(again.home, tid) for tid in waiting] == [("ursula", 3, "Finished"), ("admin", 1, "Finished")]
    assert admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}) == waiting[-1] + 1

    reread = admin.load(done)
    assert kybo.dumps(reread["meta"]) == kybo.dumps(saved["meta"])
    for key, values in saved["data"].items():
        np.testing.assert_array_equal(reread["data"][key], values)
    log = subprocess.run(["git", "-C", str(again.home / "cfg"), "log", "--format=%s"], capture_output=True,
                         text=True, check=True).stdout.split()
    assert {f"Task[{done}]", f"Task[{waiting[0]}]", f"Task[{waiting[1]}]"} <= set(log)


def test_a_task_saved_whole_just_before_a_crash_ends_as_its_data_file_says(serve):
    served = serve()
    admin = served.connect()
    tid = admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}})
    ended(admin, tid)
    committed = index(served.home, tid, "COMMITTED")
    served.kill()
    with sqlite3.connect(served.home / "checkpoint.db") as db:  # as if the kill came right after the save
        db.execute("UPDATE journal SET STATE = 'Running' WHERE TID = ?", (tid,))
        db.execute("UPDATE task SET STATUS = 'Running', COMMITTED = 'sha' WHERE TID = ?", (tid,))

    again = serve()
    assert "0 interrupted task(s) marked failed" in again.output
    assert again.connect().journal(tid)["state"] == "Finished"
    assert index(again.home, tid)[2] == "Finished" and index(again.home, tid, "COMMITTED") == committed


def test_restart_renews_the_workers_and_reboot_comes_back_on_the_same_port(serve):
    served = serve()
    admin = served.connect()
    workers = set(session_processes(served.process.pid)) - {served.process.pid}
    admin.restart()
    renewed = set(session_processes(served.process.pid)) - {served.process.pid}
    assert len(renewed) == len(workers) == 2 and not renewed & workers
    assert ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}))["state"] == "Finished"

    admin.update("Q0.setting.pi_amp", 0.4321)
    lines = len(served.lines)
    assert admin.reboot() == "rebooting"
    assert served.serving(start=lines) == served.port
    admin = served.connect()
    assert admin.query("Q0.setting.pi_amp") == 0.4321
    assert ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}))["state"] == "Finished"
    assert len(session_processes(served.process.pid)) == 3  # the same process, two new workers


def test_the_first_start_makes_an_administrator_whose_password_is_shown_once(serve):
    first = serve(password=None)
    password = first.wait_for(r"administrator 'admin' made, password (\S+) \(shown this once\)").group(1)
    assert first.connect("admin", password).system() == "lab"
    assert first.stop() == 0
    second = serve(password=None)
    assert "password" not in second.output
    second.connect("admin", password)


def test_the_configuration_sets_the_device_initial_settings_system_log_and_task_limit(serve, tmp_path):
    config = tmp_path / "zento.toml"
    config.write_text(textwrap.dedent("""
        [server]
        system = "fridge"
        log_level = "info"
        max_waiting = 2
        [pipeline]
        stages = ["zento.device.stages:Compiler", "zento.device.stages:Device"]
        [device.qubits.Q5]
        frequency = 4.9e9
        pi_amp = 0.4
        [initial.Q5]
        pi_amp = 0.35
    """))
    served = serve("lab", "--config", str(config))
    admin = served.connect()
    assert admin.system() == "fridge" and admin.query("Q5.setting.pi_amp") == 0.35
    assert admin.query("Q5.setting.frequency") == 4.9e9
    tid = admin.submit({"experiment": "rabi", "qubit": "Q5"})
    assert ended(admin, tid)["state"] == "Finished"
    assert admin.query("Q5.setting.pi_amp") == pytest.approx(0.4, rel=0.02)
    admin.suspend()
    held = [admin.submit({"experiment": "rabi", "qubit": "Q5"}) for _ in range(2)]
    with pytest.raises(ValueError, match="admin has 2 tasks waiting or running already"):
        admin.submit({"experiment": "rabi", "qubit": "Q5"})
    admin.resume()
    assert [ended(admin, tid)["state"] for tid in held] == ["Finished", "Finished"]
    log = "".join(path.read_text() for path in (served.home / "log").glob("*.log"))
    assert "[info]" in log and "[debug]" not in log


@pytest.mark.parametrize("text, error", [
    ("[server]\nport = 'many'\n", "server port must be an integer"),
    ("[server]\ncolour = 1\n", r"\[server\]: unknown key\(s\) \['colour'\]"),
    ("[pipeline]\nstages = ['os:path']\n", "is not a stage service"),
    ("[pipeline]\nstages = ['nowhere:Thing']\n", "cannot be loaded"),
    ("[device.qubits.Q0]\nT1 = -1\n", "device qubit Q0 T1 must be"),
    ("[initial.Q9]\npi_amp = 0.3\n", "initial settings for qubit"),
    ("server = [", "cannot read the configuration"),
    ("[server]\ncertfile = 'nowhere.pem'\n", "server certfile 'nowhere.pem' is not a file"),
])
def test_a_configuration_the_server_cannot_start_with_is_refused(zento_program, tmp_path, text, error):
    config = tmp_path / "zento.toml"
    config.write_text(text)
    run = subprocess.run([str(zento_program), "serve", "--home", str(tmp_path / "home"), "--config", str(config)],
                         env=environment(zento_program), capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert re.search(error, run.stderr), run.stderr
    assert not (tmp_path / "home").exists()
