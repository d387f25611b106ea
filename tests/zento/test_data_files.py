"""Data files that describe themselves, from the real `zento serve`: the task's group keeps its
layout (one array per data key, the "snapshot" attribute) and gains, in its task information,
the parameters as run, the registry values read, who ran it where and when, the server's version
and the registry's commits, and as attributes of its arrays their units and long names; every
export (.h5, .nc, .npz) carries the same, with coordinates xarray reads; the physicist's
notebook script finds all of it without the server's code."""
import datetime
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest
import xarray as xr

from serving import ADMIN_PASSWORD, ended
from zento import Client
from zento.client.datasets import dataset
from zento.version import VERSION

NOTEBOOK = Path(__file__).parents[2] / "docs" / "notebook.py"


@pytest.fixture(scope="module")
def admin(lab):
    return lab.connect()


@pytest.fixture(scope="module")
def tasks(admin):
    """A spectroscopy and then a Rabi task, finished, with the registry as each one found it."""
    found = {}
    for name, body in [("spectroscopy", {"experiment": "spectroscopy", "offsets": {"points": 41}, "shots": 300}),
                       ("rabi", {"experiment": "rabi", "amplitudes": {"points": 11}})]:
        before = admin.snapshot()["Q0"]["setting"]
        tid = admin.submit(body)
        assert ended(admin, tid)["state"] == "Finished"
        found[name] = tid, before
    return found


@pytest.fixture(scope="module")
def client(lab, tasks):
    with Client("127.0.0.1", lab.port, "admin", ADMIN_PASSWORD) as client:
        yield client


def group_of(lab, admin, tid):
    """The task's data file and group in the server's home, read with h5py."""
    filename, group = admin.track(tid)["file"].rsplit(":", 1)
    assert Path(filename).parent == lab.home / "dat"
    return h5py.File(filename, "r"), group


def is_iso_with_offset(text):
    return datetime.datetime.fromisoformat(text).utcoffset() is not None


def test_the_group_keeps_its_layout_and_describes_the_run(lab, admin, tasks):
    tid, before = tasks["spectroscopy"]
    file, group = group_of(lab, admin, tid)
    with file:
        arrays = file[group]
        assert sorted(arrays) == ["counts", "frequency", "offset", "population"]
        assert list(arrays.attrs) == ["snapshot"]
        assert all(isinstance(arrays[key], h5py.Dataset) and arrays[key].shape == (41,) for key in arrays)
        assert dict(arrays["offset"].attrs) == {"units": "Hz",
                                                "long_name": "drive frequency offset from the qubit's setting"}
        assert dict(arrays["frequency"].attrs) == {"units": "Hz", "long_name": "drive carrier frequency"}
        assert arrays["counts"].attrs["units"] == "" and arrays["population"].attrs["long_name"]
        info = json.loads(arrays.attrs["snapshot"])
    meta = info["meta"]
    assert (meta["experiment"], meta["user"], meta["system"], meta["server_version"]) == ("spectroscopy", "admin",
                                                                                       "lab", VERSION)
    parameters = meta["parameters"]
    assert parameters["seed"] == tid and parameters["shots"] == 300 and parameters["qubit"] == "Q0"
    assert parameters["offsets"]["points"] == 41 and parameters["amplitude"] == 0.02  # a default
    assert parameters["offsets"]["values"] == pytest.approx(np.linspace(-10e6, 10e6, 41))
    assert meta["registry"] == {f"Q0.setting.{key}": before[key] for key in
                                ("frequency", "pi_amp", "pi_duration", "readout_frequency")}
    assert set(meta["times"]) == {"submitted", "started", "finished"}
    assert all(is_iso_with_offset(text) for text in meta["times"].values())
    assert meta["times"]["submitted"] <= meta["times"]["started"] <= meta["times"]["finished"]
    # the system's registry was committed when it was made; the task's commit follows it
    assert len(meta["registry_commit_before"]) == len(meta["committed"]) == 40
    assert meta["committed"] != meta["registry_commit_before"]
    assert meta["dimension"] == "offset" and meta["coordinates"] == ["offset", "frequency"]
    quantities = meta["analysis"]["quantities"]
    assert quantities["frequency"] == {"units": "Hz", "long_name": "qubit frequency"}
    assert set(quantities) == set(meta["analysis"]["fit"]) - {"stderr"}


def test_a_task_starts_from_the_commit_the_one_before_made(admin, tasks):
    spectroscopy, rabi = (admin.load(tasks[name][0])["meta"] for name in ("spectroscopy", "rabi"))
    assert rabi["registry_commit_before"] == spectroscopy["committed"]
    assert rabi["registry"]["Q0.setting.frequency"] == spectroscopy["analysis"]["fit"]["frequency"]


@pytest.mark.parametrize("suffix", [".h5", ".nc", ".npz"])
def test_every_export_carries_units_coordinates_fit_and_provenance(client, tasks, tmp_path, suffix):
    tid = tasks["spectroscopy"][0]
    path = client.export(tid, tmp_path / f"task{suffix}")
    if suffix == ".npz":
        with np.load(path) as arrays:
            attrs, variables = json.loads(str(arrays["attrs"])), json.loads(str(arrays["variables"]))
            counts = arrays["counts"]
        assert variables["frequency"] == {"dims": ["offset"], "units": "Hz", "long_name": "drive carrier frequency"}
        assert variables["fit_frequency"]["units"] == "Hz" and variables["stderr_frequency"]["dims"] == []
    else:
        with xr.open_dataset(path, engine="h5netcdf") as dataset:
            assert list(dataset.dims) == ["offset"] and set(dataset.coords) == {"offset", "frequency"}
            assert dataset["frequency"].attrs["units"] == "Hz" and dataset["offset"].attrs["units"] == "Hz"
            assert np.all(np.diff(dataset["offset"].values) > 0)
            np.testing.assert_allclose(dataset["frequency"] - dataset["offset"],
                                       dataset.attrs["registry.Q0.setting.frequency"])
            assert {name: dataset[name].attrs["units"] for name in ("population", "fit", "fit_frequency",
                                                                    "stderr_frequency", "fit_height")} == {
                "population": "", "fit": "", "fit_frequency": "Hz", "stderr_frequency": "Hz", "fit_height": ""}
            assert dataset["fit_frequency"].dims == () and dataset["stderr_frequency"].item() > 0
            attrs, counts = dict(dataset.attrs), dataset["counts"].values
        with h5py.File(path, "r") as file:  # HDF5 dimension scales: the axis is the scale of every variable
            assert [scale.name for scale in file["population"].dims[0].values()] == ["/offset"]
    assert counts.dtype == np.int64 and counts.shape == (41,)
    assert attrs["tid"] == tid and attrs["experiment"] == "spectroscopy" and attrs["user"] == "admin"
    assert attrs["parameters.shots"] == 300 and attrs["parameters.offsets.points"] == 41
    assert attrs["server_version"] == VERSION and is_iso_with_offset(attrs["finished_time"])
    assert len(attrs["registry_commit_before"]) == len(attrs["registry_commit_after"]) == 40
    assert attrs["registry.Q0.setting.pi_duration"] == 4e-08


def test_a_task_from_before_data_files_described_themselves_is_read_by_its_experiment(client, tasks):
    loaded = client.loaded(tasks["rabi"][0])
    for key in ("dimension", "coordinates", "variables", "parameters"):
        del loaded["meta"][key]
    old = dataset(loaded, tasks["rabi"][0])
    assert list(old.coords) == ["amplitude"] and old["frequency"].attrs["units"] == "Hz"
    assert "parameters.shots" not in old.attrs and old["fit_pi_amp"].attrs["units"] == ""
    loaded["data"], loaded["meta"]["status"] = {}, "Canceled"  # canceled before its first step came back
    with pytest.raises(LookupError, match="has no data: it ended Canceled before a step was recorded"):
        dataset(loaded, tasks["rabi"][0])


def test_the_notebook_script_finds_units_coordinates_parameters_and_registry_values(lab, tasks, tmp_path):
    tid = tasks["spectroscopy"][0]
    env = {**os.environ, "ZENTO_PORT": str(lab.port), "ZENTO_USER": "admin", "ZENTO_PASSWORD": ADMIN_PASSWORD,
           "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, str(NOTEBOOK), str(tid), str(tmp_path / "t.h5")], env=env,
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith(f"spectroscopy task {tid} by admin on lab, started ")
    assert "coordinate offset [Hz]: drive frequency offset from the qubit's setting, -1e+07 to 1e+07" in lines
    assert any(line.startswith("coordinate frequency [Hz]: drive carrier frequency") for line in lines)
    assert "variable counts('offset',) []: shots read as 1" in lines
    assert any(line.startswith("frequency = ") and line.endswith("[Hz]: fitted qubit frequency") for line in lines)
    parameters = json.loads(next(line for line in lines if line.startswith("parameters "))[len("parameters "):])
    registry = json.loads(next(line for line in lines if line.startswith("registry "))[len("registry "):])
    assert parameters["shots"] == 300 and parameters["offsets.points"] == 41 and parameters["seed"] == tid
    assert registry == {f"Q0.setting.{key}": tasks["spectroscopy"][1][key] for key in
                        ("frequency", "pi_amp", "pi_duration", "readout_frequency")}


def test_a_task_on_several_qubits_describes_each_one(client):
    tid = client.submit("rabi", qubit=["Q0", "Q1"], amplitudes={"points": 11}, progress=io.StringIO()).tid
    dataset = client.to_xarray(tid)
    assert dict(dataset.sizes) == {"amplitude": 11, "qubit": 2} and list(dataset["qubit"].values) == ["Q0", "Q1"]
    assert dataset["population"].dims == ("amplitude", "qubit") and dataset["fit"].dims == ("amplitude", "qubit")
    assert dataset["fit_pi_amp"].dims == ("qubit",) and dataset["fit_pi_amp"].attrs["units"] == ""
    assert np.all(dataset["stderr_pi_amp"].values > 0)
    assert {"registry.Q0.setting.pi_amp", "registry.Q1.setting.pi_amp"} <= set(dataset.attrs)
