"""Rabi: a pulse of the pi pulse's length swept in amplitude. The excited population oscillates
as sin^2(pi a / 2 a_pi); the amplitude of half a period is the pi pulse's."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import linear_scan, refine, require_signal
from zento.experiments.schema import COMMON, Sweep
from zento.experiments.trust import Trust


class Rabi(Experiment):
    name = "rabi"
    parameters = {
        **COMMON,
        "amplitudes": Sweep(0.0, 1.0, 41, -1.0, 1.0, "", "drive amplitudes (full scale 1) of a pi_duration pulse"),
    }
    sweep, axis, unit = "amplitudes", "amplitude", ""
    axis_name = "drive amplitude (full scale 1)"
    fitted = {"pi_amp": ("", "drive amplitude of a pi pulse (full scale 1)"),
              "contrast": ("", "peak-to-peak height of the oscillation"),
              "background": ("", "mean fraction of shots read as 1")}
    writes = {"pi_amp": "pi_amp"}
    inside_keys = ("pi_amp",)
    trust = Trust(points=11, shots=100, most_error=0.05, least_error=1e-5)

    def ops(self, value, settings):
        return [{"op": "drive", "amplitude": value, "duration": settings["pi_duration"]}]

    @staticmethod
    def model(amplitude, pi_amp, contrast, background, **_):
        return background - contrast / 2 * np.cos(np.pi * amplitude / pi_amp)

    def fit(self, data):
        x, y = data[self.axis], data["population"]
        reach = float(np.max(np.abs(x)))
        step = float(np.min(np.diff(x)))
        candidates = np.geomspace(step, 4 * reach, 400)
        pi_amp, (background, cosine) = linear_scan(
            candidates, lambda c: [np.ones_like(x), np.cos(np.pi * x / c)], y)
        guess = {"pi_amp": pi_amp, "contrast": -2 * cosine, "background": background}
        bounds = {"pi_amp": (step / 2, 10 * reach), "contrast": (0.0, 2.0), "background": (-0.5, 1.5)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "contrast", values, errors)
        return values, errors

    def summary(self, fit):
        return f"pi_amp = {fit['pi_amp']:.4f}"
