"""T1: a pi pulse, then a swept wait before the readout. The excited population decays as
exp(-delay / T1) towards the ground state."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import refine, require_signal
from zento.experiments.schema import COMMON, Sweep
from zento.experiments.trust import Trust
from zento.device.pulses import MAX_PROGRAM


class EnergyRelaxation(Experiment):
    name = "t1"
    parameters = {**COMMON, "delays": Sweep(0.0, 200e-6, 41, 0.0, MAX_PROGRAM / 2, "s", "waits after the pi pulse")}
    sweep, axis, unit = "delays", "delay", "s"
    axis_name = "wait between the pi pulse and the readout"
    fitted = {"T1": ("s", "energy relaxation time T1"),
              "contrast": ("", "height of the decay"),
              "background": ("", "fraction of shots read as 1 after the decay")}
    display = (1e-6, "µs")
    writes = {"T1": "T1"}
    trust = Trust(points=11, shots=100, most_error=0.05, least_error=1e-5)

    def ops(self, value, settings):
        return [{"op": "x180"}, {"op": "wait", "duration": value}]

    @staticmethod
    def model(delay, T1, contrast, background, **_):
        return background + contrast * np.exp(-delay / T1)

    def fit(self, data):
        x, y = data[self.axis], data["population"]
        guess = {"T1": (x[-1] - x[0]) / 3, "contrast": y[0] - y[-1], "background": y[-1]}
        bounds = {"T1": (1e-9, 1.0), "contrast": (0.0, 2.0), "background": (-1.0, 1.0)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "contrast", values, errors)
        return values, errors

    def summary(self, fit):
        return f"T1 = {fit['T1'] * 1e6:.1f} µs"
