"""Tasks through the real `zento serve`: a new system calibrated by spectroscopy, Rabi and Ramsey,
each recorded into HDF5 and the index, fitted, written into the registry and committed once; bad
tasks failing cleanly while the server goes on; cancelling; a task on two qubits at once."""
import functools
import json
import sqlite3
import subprocess

import h5py
import numpy as np
import pytest

from serving import ended, wait_until
from zento.client.datasets import dataset, figure
from zento.device.chip import Chip


@pytest.fixture(scope="module")
def admin(lab):
    return lab.connect()


def index_row(home, tid):
    with sqlite3.connect(home / "checkpoint.db") as index:
        return index.execute("SELECT NAME, USER, SYSTEM, STATUS, FILENAME, DATASET, COMMITTED FROM task "
                             "WHERE TID = ?", (tid,)).fetchone()


def test_spectroscopy_rabi_and_ramsey_calibrate_the_new_system(lab, admin):
    truth = Chip().qubit("Q1")
    tids = [admin.submit({"experiment": name, "qubit": "Q1"}, name="calibration" if name == "rabi" else "")
            for name in ("spectroscopy", "rabi", "ramsey")]
    entries = [ended(admin, tid) for tid in tids]
    assert [entry["state"] for entry in entries] == ["Finished"] * 3

    points = {"spectroscopy": 101, "rabi": 41, "ramsey": 2 * 251}   # ramsey: driven below and above
    axes = {"spectroscopy": "offset", "rabi": "amplitude", "ramsey": "delay"}
    commits = []
    for tid, (name, count) in zip(tids, points.items()):
        row = index_row(lab.home, tid)
        group = "calibration" if name == "rabi" else "Q1"
        assert row[:4] == (f"{name}:/{group}", "admin", "lab", "Finished")
        assert row[4].startswith(str(lab.home / "dat" / f"{name}_")) and row[5] == f"/{group}/{tid}"
        with h5py.File(row[4], "r") as data:
            stored = data[row[5]]
            assert stored["population"].shape[0] == stored[axes[name]].shape[0] == count
            population = stored["population"][()]
            meta = json.loads(stored.attrs["snapshot"])["meta"]
        loaded = admin.load(tid)
        np.testing.assert_array_equal(loaded["data"]["population"], population)
        assert loaded["task"] == {"experiment": name, "qubit": "Q1"}
        analysis = loaded["meta"]["analysis"]
        assert meta["analysis"]["summary"] == analysis["summary"]
        assert analysis["updates"] == admin.journal(tid)["result"]["updates"]
        commits.append(row[6])

    updates = {path: value for tid in tids for path, value in admin.journal(tid)["result"]["updates"].items()}
    assert updates.keys() == {"Q1.setting.frequency", "Q1.setting.pi_amp", "Q1.setting.T2star"}
    assert all(admin.query(path) == value for path, value in updates.items())
    assert updates["Q1.setting.frequency"] == pytest.approx(truth.frequency, abs=2e3)
    assert updates["Q1.setting.pi_amp"] == pytest.approx(truth.pi_amp, rel=0.01)
    assert updates["Q1.setting.T2star"] == pytest.approx(truth.T2star, rel=0.05)

    # one commit per task, holding the values that task wrote
    log = subprocess.run(["git", "-C", str(lab.home / "cfg"), "log", "--format=%H %s"], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert [f"{commit} Task[{tid}]" for commit, tid in zip(commits, tids)] == [
        line for line in log if line.split()[1] in {f"Task[{tid}]" for tid in tids}][::-1]
    assert admin.snapshot(tid=tids[1])["Q1"]["setting"]["pi_amp"] == updates["Q1.setting.pi_amp"]


@pytest.mark.parametrize("body, message", [
    ({"experiment": "rabbi"}, "unknown experiment 'rabbi'; known: rabi, ramsey, spectroscopy, t1; did you mean 'rabi'?"),
    ({"experiment": "rabi", "shot": 100}, "rabi: unknown parameter(s) ['shot']; known: ['amplitudes', 'qubit', "
                                          "'seed', 'shots']; did you mean 'shots'?"),
    ({"experiment": "rabi", "shots": "abc"}, "rabi: parameter 'shots' must be an integer, got 'abc'"),
    ({"experiment": "rabi", "shots": 0}, "rabi: parameter 'shots' must be between 1 and 100000, got 0"),
    ({"experiment": "rabi", "qubit": "Q9"}, "qubit 'Q9' is not in the registry"),
    ({"experiment": "rabi", "qubit": "Q0x"}, "qubit 'Q0x' is not in the registry; did you mean 'Q0'?"),
    ({"experiment": "ramsey", "delays": {"points": 5}}, "too coarse"),
])
def test_a_task_the_experiments_or_the_registry_refuse_is_refused_at_submit_and_not_stored(lab, admin, body,
                                                                                           message):
    before = [task["tid"] for task in admin.tasks(limit=1000)]
    with pytest.raises(ValueError) as refused:
        admin.submit(body)
    assert message in str(refused.value)
    assert [task["tid"] for task in admin.tasks(limit=1000)] == before
    assert admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}) == max(before, default=0) + 1


def test_a_task_whose_registry_was_spoiled_after_submit_fails_with_its_reason(lab, admin):
    admin.suspend()
    tid = admin.submit({"experiment": "rabi", "qubit": "Q1"})
    admin.update("Q1.setting.pi_amp", "half", force=True)   # a text where a number belongs
    admin.resume()
    entry = ended(admin, tid)
    assert entry["state"] == "Failed" and "Q1.setting.pi_amp must be a finite number" in entry["reason"]
    assert admin.track(tid)["status"] == "Failed" and index_row(lab.home, tid)[3] == "Failed"
    assert "Q1.setting.pi_amp must be a finite number" in admin.load(tid)["meta"]["error"]
    admin.update("Q1.setting.pi_amp", 0.5, force=True)
    assert lab.process.poll() is None


@pytest.mark.parametrize("args, error", [
    (([1, 2],), "submit: argument 'body' must be dict, got list"),
    (({"experiment": "rabi"}, True), "submit: argument 'priority' must be int, got bool"),
    (({"experiment": "rabi"}, 0, "x", 1), "submit: too many positional arguments"),
    (({"experiment": "rabi", "notes": "x" * 70_000},), "at most 65536 bytes"),
    (({"experiment": "rabi", "wait": 60},), "wait must be between 0 and 10"),
    (({"experiment": "rabi"}, 5000), "priority must be between -1000 and 1000"),
    (({"experiment": "rabi"}, 0, "../../etc"), "task name must be 1 to 64 letters"),
    (({"experiment": "rabi", "notes": functools.reduce(lambda inner, _: {"a": inner}, range(500), 0)},),
     "must nest dicts and lists at most 32 levels deep"),  # deep enough to exhaust a copy's recursion
])
def test_submit_refuses_bodies_and_names_it_cannot_take(admin, args, error):
    before = admin.getid(full=True), [task["tid"] for task in admin.tasks()]
    with pytest.raises((TypeError, ValueError), match=error):
        admin.submit(*args)
    assert (admin.getid(full=True), [task["tid"] for task in admin.tasks()]) == before


def test_cancel_stops_a_running_task_keeps_its_steps_and_skips_a_waiting_one(lab, admin):
    running = admin.submit({"experiment": "rabi", "amplitudes": {"points": 400}, "wait": 0.02})
    waiting = admin.submit({"experiment": "rabi"})
    wait_until(lambda: admin.track(running)["step"] > 5, what="steps of the running task")
    assert admin.cancel(waiting).startswith(f"Task({waiting}) canceled!")
    assert admin.cancel(running) == "Ready for next task!"
    assert ended(admin, running)["state"] == ended(admin, waiting)["state"] == "Canceled"
    kept = admin.load(running)["data"]["population"]
    assert 5 < len(kept) < 400
    assert index_row(lab.home, running)[3] == "Canceled" and index_row(lab.home, waiting) is None
    assert admin.cancel(running).startswith(f"No need to cancel[{running}]")
    after = admin.submit({"experiment": "rabi"})
    assert ended(admin, after)["state"] == "Finished"


def test_a_task_on_two_qubits_sweeps_them_together_and_fits_and_writes_each_on_its_own(lab, admin):
    frequency = admin.query("Q1.setting.frequency")
    admin.update("Q1.setting.frequency", frequency + 200e6)  # far off its qubit: Q1's drive turns nothing
    try:
        tid = admin.submit({"experiment": "rabi", "qubit": ["Q0", "Q1"], "amplitudes": {"points": 21}})
        entry = ended(admin, tid)
    finally:
        admin.update("Q1.setting.frequency", frequency)
    assert entry["state"] == "Finished"
    result = entry["result"]
    assert list(result["qubits"]) == ["Q0", "Q1"] and "rabi: no signal" in result["qubits"]["Q1"]["error"]
    assert result["updates"] == {"Q0.setting.pi_amp": result["qubits"]["Q0"]["fit"]["pi_amp"]}
    assert admin.query("Q0.setting.pi_amp") == result["updates"]["Q0.setting.pi_amp"]

    row = index_row(lab.home, tid)
    assert row[0] == "rabi:/Q0-Q1"
    with h5py.File(row[4], "r") as data:
        stored = data[row[5]]
        assert {key: stored[key].shape for key in stored} == dict.fromkeys(
            ["amplitude", "counts", "frequency", "population"], (21, 2))
        assert json.loads(stored.attrs["snapshot"])["meta"]["qubits"] == ["Q0", "Q1"]
    loaded = admin.load(tid)
    assert [line.get_label() for line in figure(loaded, tid).axes[0].lines] == ["Q0 data", "Q0 fit", "Q1 data"]
    exported = dataset(loaded, tid)
    assert dict(exported.sizes) == {"amplitude": 21, "qubit": 2} and list(exported["qubit"].values) == ["Q0", "Q1"]
    assert exported["population"].dims == exported["fit"].dims == ("amplitude", "qubit")
    assert np.isnan(exported["fit"].sel(qubit="Q1")).all() and exported["fit_pi_amp"].sel(qubit="Q0") > 0
    assert np.isnan(exported["fit_pi_amp"].sel(qubit="Q1")) and "no signal" in exported.attrs["fit_error_Q1"]
