"""Rabi: a pulse of the pi pulse's length swept in amplitude. The excited population oscillates
as sin^2(pi a / 2 a_pi); the amplitude of half a period is the pi pulse's."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import FitError, linear_scan, refine, require_signal
from zento.experiments.schema import COMMON, Sweep


class Rabi(Experiment):
    name = "rabi"
    parameters = {
        **COMMON,
        "amplitudes": Sweep(0.0, 1.0, 41, -1.0, 1.0, "", "drive amplitudes (full scale 1) of a pi_duration pulse"),
    }
    sweep, axis, unit = "amplitudes", "amplitude", ""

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
            candidates, lambda c: np.column_stack([np.ones_like(x), np.cos(np.pi * x / c)]), y)
        guess = {"pi_amp": pi_amp, "contrast": -2 * cosine, "background": background}
        bounds = {"pi_amp": (step / 2, 10 * reach), "contrast": (0.0, 2.0), "background": (-0.5, 1.5)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "contrast", values, errors)
        if values["pi_amp"] > reach:
            raise FitError(f"{self.name}: the pi amplitude {values['pi_amp']:.3g} lies beyond the sweep; sweep further")
        return values, errors

    def updates(self, fit):
        return {self.path("pi_amp"): fit["pi_amp"]}

    def summary(self, fit):
        return f"pi_amp = {fit['pi_amp']:.4f}"
