"""The instrument stage end to end: `zento serve` configured to play its steps on the simulated
AWG and digitizer over PyVISA on a real socket of 127.0.0.1, calibrating as the built-in device
does; each instrument fault failing its task with a reason that names the instrument and the
command while the server goes on, and the next task connecting anew; the outputs turned off when a
task fails, is canceled, and when the server stops or is killed."""
import math
import re
import textwrap

import numpy as np
import pytest

from orvane.bases.paramtree import ZentoRegistry
from serving import Served, ended, wait_until
from zento.device.chip import Chip
from zento.device.simulated_instrument import SimulatedInstrument
from zento.device.stages import Compiler, Device
from zento.experiments import Catalog
from zento.experiments.layout import initial_registry
from zento.server.config import ConfigError, load

DEVICE = {"device": {"seed": 11}}
ADDRESS = r"instrument {} \(TCPIP::127\.0\.0\.1::\d+::SOCKET\)"


def configuration(path, address, timeout=2.0):
    path.write_text(textwrap.dedent(f"""
        [pipeline]
        stages = ["zento.device.stages:Compiler", "zento.device.awg_digitizer:AwgDigitizer"]
        channels = ["Q0", "Q1"]
        [pipeline.instruments.awg]
        address = "{address}"
        timeout = {timeout}
        [pipeline.instruments.digitizer]
        address = "{address}"
        timeout = {timeout}
        [device]
        seed = 11
    """))
    return path


@pytest.fixture(scope="module")
def instrument():
    with SimulatedInstrument(DEVICE) as running:
        yield running


@pytest.fixture(scope="module")
def bench(zento_program, tmp_path_factory, instrument):
    """A server whose last stage is the simulated instrument, and its administrator."""
    home = tmp_path_factory.mktemp("bench")
    served = Served(zento_program, home / "home", "--config", str(configuration(home / "lab.toml", instrument.address)))
    yield served, served.connect()
    served.close()


def built_in_calibration(qubit):
    """spectroscopy, Rabi and Ramsey on the built-in device in this process: name -> fit."""
    registry, catalog = ZentoRegistry(registry=initial_registry(DEVICE)), Catalog.load()
    compiler, device, fits = Compiler(), Device(DEVICE), {}
    for tid, name in enumerate(["spectroscopy", "rabi", "ramsey"], start=1):
        experiment = catalog.build({"experiment": name, "qubit": qubit})
        results = [device.execute(compiler.execute(step)) for step in experiment.steps(registry, tid)]
        fits[name] = experiment.analyse({key: np.stack([r[key] for r in results]) for key in results[0]})
        for path, value in experiment.updates(fits[name]).items():
            registry.update(path, value)
    return fits


def test_spectroscopy_rabi_and_ramsey_through_the_instrument_calibrate_as_the_built_in_device(bench, instrument):
    served, admin = bench
    outcomes = {}
    for name in ("spectroscopy", "rabi", "ramsey"):
        entry = ended(admin, admin.submit({"experiment": name, "qubit": "Q1"}))
        assert entry["state"] == "Finished", entry["reason"]
        outcomes[name] = entry["result"]["fit"]
    expected = built_in_calibration("Q1")
    for name, key in [("spectroscopy", "frequency"), ("rabi", "pi_amp"), ("ramsey", "frequency"), ("ramsey", "T2star")]:
        got, want = outcomes[name], expected[name]
        assert abs(got[key] - want[key]) < 5 * math.hypot(got["stderr"][key], want["stderr"][key]), (name, key)
    assert not any(instrument.outputs().values())  # the task ended: outputs off


def test_a_two_qubit_task_plays_both_channels_at_once(bench):
    served, admin = bench
    tid = admin.submit({"experiment": "t1", "qubit": ["Q0", "Q1"], "shots": 2000})
    entry = ended(admin, tid)
    assert entry["state"] == "Finished", entry["reason"]
    truth = Chip(DEVICE)
    for qubit in ("Q0", "Q1"):
        assert entry["result"]["qubits"][qubit]["fit"]["T1"] == pytest.approx(truth.qubit(qubit).T1, rel=0.15)
    assert admin.load(tid)["data"]["population"].shape == (41, 2)


@pytest.mark.parametrize("fault, command, reason", [
    ("silent", "FETC1?", ADDRESS.format("digitizer") + r": FETC1\?: no answer in 2 s \(time-out\)"),
    ("drop", "TRIG", ADDRESS.format("awg") + r": TRIG: the connection was lost"),
    ("error", "SOUR1:PULS:DATA", ADDRESS.format("awg") + r': SOUR1:PULS:DATA: the instrument reports error -200,"Execution error"'),
    ("garble", "FETC1?", ADDRESS.format("digitizer") + r": FETC1\?: unparsable reply '#\\x01\?garbled'"),
], ids=["time-out", "lost connection", "instrument error", "unparsable reply"])
def test_an_instrument_fault_fails_its_task_by_name_and_the_next_task_connects_anew(bench, instrument, fault,
                                                                                 command, reason):
    served, admin = bench
    instrument.box.misbehave(fault, command)
    failed = ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 9}}))
    assert failed["state"] == "Failed" and re.search(r"step \d+ failed in AwgDigitizer: " + reason, failed["reason"]), \
        failed["reason"]
    assert not any(instrument.outputs().values())
    again = ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 9}}))
    assert again["state"] == "Finished" and served.process.poll() is None


def test_cancel_turns_the_outputs_off(bench, instrument):
    served, admin = bench
    tid = admin.submit({"experiment": "rabi", "amplitudes": {"points": 200}, "wait": 0.02})
    wait_until(lambda: instrument.outputs()["Q0"], what="the output on")
    admin.cancel(tid)
    assert ended(admin, tid)["state"] == "Canceled"
    wait_until(lambda: not any(instrument.outputs().values()), 10, "the outputs off")


@pytest.mark.parametrize("end", ["stop", "kill"])
def test_a_server_that_stops_or_is_killed_leaves_the_outputs_off(serve, tmp_path, instrument, end):
    served = serve("stopping", "--config", str(configuration(tmp_path / "lab.toml", instrument.address)))
    admin = served.connect()
    admin.submit({"experiment": "rabi", "amplitudes": {"points": 500}, "wait": 0.02})
    wait_until(lambda: instrument.outputs()["Q0"], what="the output on")
    if end == "stop":
        assert served.stop() == 0
    else:
        served.kill()   # waits for the workers' end
    assert not any(instrument.outputs().values())


STAGES = '[pipeline]\nstages = ["zento.device.stages:Compiler", "zento.device.awg_digitizer:AwgDigitizer"]\n'
BOTH = "[pipeline.instruments.awg]\naddress = 'x'\n[pipeline.instruments.digitizer]\naddress = 'x'\n"


@pytest.mark.parametrize("text, error", [
    (STAGES + "[pipeline.instruments.awg]\naddress = 'x'\n",
     r"AwgDigitizer needs \[pipeline.instruments.digitizer\] with its address"),
    (STAGES + BOTH + "[pipeline.instruments.scope]\naddress = 'x'\n", r"unknown instrument\(s\) \['scope'\]"),
    (STAGES + BOTH.replace("'x'", "5", 1), "address must be a VISA address"),
    (STAGES + BOTH.replace("'x'", "'x'\ntimeout = 0", 1), "timeout must be between 0.001 and 3600"),
    (STAGES + "channels = ['Q0', 'Q0']\n" + BOTH, "channels name a qubit twice"),
    (STAGES + "channel = ['Q0']\n" + BOTH, r"\[pipeline\]: unknown key\(s\) \['channel'\]"),
])
def test_an_instrument_configuration_is_checked_before_the_server_starts(tmp_path, text, error):
    path = tmp_path / "lab.toml"
    path.write_text(text)
    with pytest.raises(ConfigError, match=error):
        load(path)
