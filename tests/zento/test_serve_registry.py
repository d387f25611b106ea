"""The registry and the tasks' memory on the real `zento serve`: a save that fails is told to the
client, the log and the command line, and the next save stores the change credited to whoever
made it; a task's commit names its experiment and user; ended tasks beyond the configured number
leave memory and are read back from the index and the data files."""
import subprocess

import pytest

from serving import ended
from zento import Client
from zento.client.cli import main

KEPT = 3


@pytest.fixture(scope="module")
def lab(zento_program, tmp_path_factory):
    from serving import Served

    home = tmp_path_factory.mktemp("lab")
    config = home / "lab.toml"
    config.write_text(f"[limits]\ntasks_in_memory = {KEPT}\n")
    served = Served(zento_program, home / "home", "--config", str(config))
    served.connect().adduser("alice", "lab", "pw-a")
    yield served
    served.close()


@pytest.fixture(scope="module")
def alice(lab):
    with Client("127.0.0.1", lab.port, "alice", "pw-a") as client:
        yield client


def git_log(home):
    return subprocess.run(["git", "-C", str(home / "cfg"), "log", "--format=%s|%b%x00"], capture_output=True,
                          text=True, check=True).stdout.split("\0")[:-1]


def test_a_task_commits_its_updates_naming_experiment_and_user(lab, alice):
    outcome = alice.submit("rabi", amplitudes={"points": 21}, progress=None)
    assert list(outcome.updates) == ["Q0.setting.pi_amp"] and not outcome.shortfall
    newest = git_log(lab.home)[0].strip()
    assert newest == f"Task[{outcome.tid}]|Experiment: rabi\nUser: alice"


def test_a_failed_save_is_reported_and_the_next_save_stores_it_credited(lab, alice, monkeypatch, capsys):
    json = lab.home / "cfg" / "lab.json"
    json.unlink()
    json.mkdir()   # the save cannot replace it
    try:
        outcome = alice.submit("rabi", amplitudes={"points": 21}, progress=None)
        assert outcome.ok and outcome.unsaved.startswith("registry not saved: Failed to save checkpoint: ")
        assert outcome.shortfall == outcome.unsaved
        assert alice.registry["Q0.setting.pi_amp"] == outcome.updates["Q0.setting.pi_amp"]   # kept in memory
        monkeypatch.setenv("ZENTO_PORT", str(lab.port))
        monkeypatch.setenv("ZENTO_USER", "alice")
        monkeypatch.setenv("ZENTO_PASSWORD", "pw-a")
        monkeypatch.setenv("XDG_CONFIG_HOME", str(lab.home / "config"))
        assert main(["watch", str(outcome.tid)]) == 1
        assert "registry not saved: Failed to save checkpoint" in capsys.readouterr().out
        log = "".join(path.read_text() for path in (lab.home / "log").glob("*.log"))
        assert "[error]" in log and "registry of lab not saved: Failed to save checkpoint" in log
    finally:
        json.rmdir()
    assert alice.registry.set("Q0.setting.note", "saved again", create=True)
    subject, body = git_log(lab.home)[0].strip().split("|")
    assert subject == "Set by hand" and body.startswith(f"User: alice (Task[{outcome.tid}]), alice\n")
    assert "Q0.setting.pi_amp, Q0.setting.note" in body and "Note: saved late: Failed to save checkpoint" in body


def test_ended_tasks_leave_memory_and_are_read_back_from_the_files(lab, alice):
    first = alice.submit("rabi", amplitudes={"points": 11}, wait=False)
    ended(alice, first)
    later = [alice.submit("rabi", wait=False, amplitudes={"points": 5}, shots=1) for _ in range(KEPT + 1)]
    for tid in later:
        ended(alice, tid)
    assert first not in alice.getid(full=True) and len(alice.getid(full=True)) <= KEPT
    assert alice.track(first)["status"] == "Finished"
    assert len(alice.data(first)["population"]) == 11
    steps = alice.fetch(first)
    assert len(steps) == 11 and set(steps[0]) == {"amplitude", "counts", "frequency", "population"}
