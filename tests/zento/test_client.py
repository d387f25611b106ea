"""zento.Client against the real `zento serve`: a calibration task followed to its end, its data
as arrays, as an xarray Dataset and as a figure; the registry through paths, its history and the
difference between two tasks; failures that reach the caller as errors; a login renewed when the
server closed an idle connection."""
import http.server
import io
import threading
import time

import numpy as np
import pytest
import xarray as xr
from matplotlib.figure import Figure

from serving import ADMIN_PASSWORD
from zento import Client, ServerError, TaskFailed, Unreachable, ZentoError
from zento.client.datasets import checked_load


@pytest.fixture(scope="module")
def client(lab):
    admin = lab.connect()
    admin.adduser("ursula", "lab", "pw-u")
    with Client("127.0.0.1", lab.port, "ursula", "pw-u") as ursula:
        yield ursula


@pytest.fixture(scope="module")
def rabi(client):
    """A Rabi task followed to its end, and what its progress bar printed."""
    shown = io.StringIO()
    return client.submit("rabi", qubit="Q1", amplitudes={"points": 21}, step_wait=0.01, progress=shown), shown.getvalue()


def test_submit_follows_the_task_with_a_progress_bar_and_answers_its_fit(client, rabi):
    outcome, shown = rabi
    assert outcome.ok and outcome.summary.startswith("pi_amp = ")
    assert outcome.updates == {"Q1.setting.pi_amp": outcome.fit["pi_amp"]} and outcome.stderr["pi_amp"] > 0
    lines = shown.splitlines()
    assert all(line.startswith(f"Task[{outcome.tid}] rabi:/Q1") for line in lines)
    assert lines[-1].endswith("Finished") and " 21/21 " in lines[-1] and len(lines) >= 2
    assert client.registry["Q1.setting.pi_amp"] == outcome.fit["pi_amp"]


def test_data_come_as_arrays_and_as_a_dataset_along_the_swept_axis(client, rabi):
    tid = rabi[0].tid
    data = client.data(tid)
    assert set(data) == {"amplitude", "counts", "frequency", "population"}
    assert all(isinstance(values, np.ndarray) and values.shape == (21,) for values in data.values())

    dataset = client.to_xarray(tid)
    assert isinstance(dataset, xr.Dataset) and dict(dataset.sizes) == {"amplitude": 21}
    np.testing.assert_array_equal(dataset["amplitude"], np.linspace(0, 1, 21))
    order = np.argsort(data["amplitude"])
    np.testing.assert_array_equal(dataset["population"], data["population"][order])
    assert dataset["fit"].shape == (21,) and np.abs(dataset["fit"] - dataset["population"]).max() < 0.1
    assert dataset.attrs["tid"] == tid and dataset["fit_pi_amp"].item() == rabi[0].fit["pi_amp"]


def test_plot_is_a_figure_of_the_data_and_the_fit(client, rabi):
    figure = client.plot(rabi[0].tid)
    assert isinstance(figure, Figure)
    axes = figure.axes[0]
    assert [line.get_label() for line in axes.get_lines()] == ["data", "fit"]
    assert axes.get_title().startswith(f"Task[{rabi[0].tid}] rabi Q1: pi_amp = ")


def test_the_registry_reads_and_writes_through_paths(client):
    registry = client.registry
    with pytest.raises(ValueError, match="Q1.setting.note does not exist; writing it needs create"):
        registry["Q1.setting.note"] = "by hand"
    with pytest.raises(ValueError, match="Q1.setting.pi_duration holds a number, not a text"):
        registry["Q1.setting.pi_duration"] = "long"
    registry.set("Q1.setting.note", "by hand", create=True)
    assert registry["Q1.setting.note"] == "by hand" and "Q1.setting.note" in registry
    with pytest.raises(ValueError, match="Q1.setting.note holds a text, not a bytes"):
        registry["Q1.setting.note"] = b"\x01"
    with pytest.raises(ValueError, match="Q1.setting.note: a checkpoint image cannot hold a value of type 'bytes'"):
        registry.set("Q1.setting.note", b"\x01", force=True)
    del registry["Q1.setting.note"]
    assert "Q1.setting.note" not in registry and registry.get("Q1.setting.note", 7) == 7
    with pytest.raises(ServerError, match="Q1.setting.note not found") as failed:
        registry["Q1.setting.note"]
    assert isinstance(failed.value, ZentoError)
    assert registry.snapshot()["Q1"]["setting"]["pi_amp"] == registry["Q1.setting.pi_amp"]


def test_history_diff_and_restore_read_the_versions_the_commits_hold(client, rabi):
    first = rabi[0]
    last = client.submit("spectroscopy", qubit="Q1", progress=io.StringIO())
    commits = client.history()
    newest = commits[0]
    assert (newest["tid"], newest["experiment"], newest["user"]) == (last.tid, "spectroscopy", "ursula")
    assert newest["updates"] == last.updates and len(newest["commit"]) == 40
    assert first.tid in [commit["tid"] for commit in commits]
    followed = client.history("Q1.setting.frequency")
    assert followed[0] == {**newest, "value": last.fit["frequency"]}
    before = client.snapshot(tid=first.tid)["Q1"]["setting"]["frequency"]
    assert client.diff(first.tid, last.tid) == {"Q1.setting.frequency": (before, last.fit["frequency"])}
    assert client.diff(last.tid, last.tid) == {}

    client.restore(first.tid, "Q1.setting.frequency")
    assert client.registry["Q1.setting.frequency"] == before
    restored = client.history(limit=1)[0]
    assert (restored["subject"], restored["user"], restored["paths"]) == ("Set by hand", "ursula", ["Q1.setting.frequency"])
    assert restored["note"] == f"restored as after Task[{first.tid}]"
    with pytest.raises(LookupError, match="Q1.setting.nope did not exist after Task"):
        client.restore(first.tid, "Q1.setting.nope")


def test_a_task_that_fails_or_a_refused_command_reaches_the_caller(client, lab):
    with pytest.raises(ValueError, match="rabi: unknown parameter.*; did you mean 'shots'"):
        client.submit("rabi", shot=0)  # refused at once, not queued
    tid = client.submit("rabi", wait=False, amplitudes={"points": 400}, step_wait=0.02)
    canceled, message = client.cancel(tid)
    assert canceled and message.startswith(f"task {tid} canceled: ")
    with pytest.raises(TaskFailed, match=f"Task\\[{tid}\\] Canceled: canceled by a client") as failed:
        client.wait(tid, bar=False)
    assert failed.value.outcome.state == "Canceled" and not failed.value.outcome.ok
    assert isinstance(failed.value, ZentoError)
    with pytest.raises(PermissionError, match="'shutdown' is refused for role 'user'"):
        client.shutdown()
    with pytest.raises(PermissionError, match="task 10000 is not of your system"):
        client.data(10_000)
    with pytest.raises(AttributeError, match="no command 'build'"):
        client.build()
    assert {"tasks", "journal", "cancel", "submit"} <= set(dir(client)) and "build" not in dir(client)
    with pytest.raises(PermissionError):
        Client("127.0.0.1", lab.port, "ursula", "wrong")


@pytest.mark.parametrize("reply, error", [
    ("Failed to load 3: gone", ServerError),
    ([1, 2], ValueError),
    ({"data": {"x": [1, 2]}, "meta": {}, "task": {}}, ValueError),
    ({"data": {"x": np.zeros(2)}, "meta": "meta", "task": {}}, ValueError),
])
def test_a_load_reply_that_is_not_a_task_is_refused(reply, error):
    with pytest.raises(error):
        checked_load(reply, 3)


def test_nothing_listening_is_unreachable(unused_port):
    with pytest.raises(Unreachable, match="cannot reach") as failed:
        Client("127.0.0.1", unused_port, timeout=1.0)
    assert isinstance(failed.value, ZentoError) and isinstance(failed.value, ConnectionError)


def test_another_service_on_the_port_is_named(tmp_path):
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    port, started = other.server_address[1], time.monotonic()
    try:
        with pytest.raises(Unreachable) as failed:
            Client("127.0.0.1", port, timeout=10)
    finally:
        other.shutdown()
        other.server_close()
    assert str(failed.value) == f"127.0.0.1:{port} does not speak the zento protocol (it answered like an HTTP server)"
    assert time.monotonic() - started < 2


def test_a_login_is_renewed_when_the_server_closed_the_idle_connection(serve, tmp_path):
    config = tmp_path / "idle.toml"
    config.write_text("[server]\nidle_timeout = 1.0\n")
    served = serve("idle", "--config", str(config))
    with Client("127.0.0.1", served.port, "admin", ADMIN_PASSWORD) as admin:
        assert admin.progress() is None  # no task has reported yet
        time.sleep(2.0)  # the server closes the connection; the next call connects anew
        assert admin.system("self") == "admin"
        assert admin.registry["Q0.setting.pi_amp"] == 0.5
