"""A new system calibrated as a client would do it: spectroscopy, Rabi, then Ramsey, each task's
steps run through the two stage services, recorded and read back by the real recorder, analysed,
and its updates written to the registry that the next task reads."""
import random

import pytest

from orvane.bases.paramtree import ZentoRegistry
from orvane.recorder import ZentoRecorder

from zento.device.chip import Chip
from zento.experiments import Catalog
from zento.experiments.layout import initial_registry
from zento.device.stages import Compiler, Device


def recorded(recorder, tid, steps, compiler, device):
    """The task's data as the recorder reads them back, the steps finishing in a shuffled order."""
    recorder.initialize(tid, name="Calibration:/Q", user="lab", system="lab", task={})
    recorder.start(tid, {})
    order = list(enumerate(steps))
    random.Random(tid).shuffle(order)
    for sid, step in order:
        recorder.record(tid, sid, device.execute(compiler.execute(step)), {})
    recorder.save(tid)
    return recorder.read(tid)["data"]


@pytest.mark.parametrize("qubit", ["Q0", "Q1"])
def test_spectroscopy_rabi_and_ramsey_calibrate_a_new_system_close_to_the_truth(tmp_path, qubit):
    registry = ZentoRegistry(registry=initial_registry())
    catalog, compiler, device = Catalog.load(), Compiler(), Device()
    recorder = ZentoRecorder(tmp_path, None)
    truth = Chip().qubit(qubit)
    assert 1e6 < abs(registry.query(f"{qubit}.setting.frequency") - truth.frequency) < 5e6

    fits = {}
    for tid, name in enumerate(["spectroscopy", "rabi", "ramsey"], start=1):
        experiment = catalog.build({"experiment": name, "qubit": qubit})
        data = recorded(recorder, tid, experiment.steps(registry, tid), compiler, device)
        fits[name] = experiment.analyse(data)
        for path, value in experiment.updates(fits[name]).items():
            registry.update(path, value)

    assert fits["spectroscopy"]["frequency"] == pytest.approx(truth.frequency, abs=30e3)
    assert fits["rabi"]["pi_amp"] == pytest.approx(truth.pi_amp, rel=0.01)
    assert fits["ramsey"]["T2star"] == pytest.approx(truth.T2star, rel=0.05)
    setting = registry.query(f"{qubit}.setting")
    assert setting["frequency"] == pytest.approx(truth.frequency, abs=2e3)
    assert (setting["pi_amp"], setting["T2star"]) == (fits["rabi"]["pi_amp"], fits["ramsey"]["T2star"])
