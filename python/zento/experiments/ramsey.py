"""Ramsey: two pi/2 pulses, detuned below the qubit's frequency setting, separated by a swept
wait. The fringes beat at the qubit's distance from the drive and decay with T2*. The qubit's
frequency is taken as the drive's plus the fringes', which holds while the setting is closer to
the truth than the detuning."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import linear_scan, refine, require_signal
from zento.experiments.schema import COMMON, Number, Sweep
from zento.device.pulses import MAX_PROGRAM


class Ramsey(Experiment):
    name = "ramsey"
    parameters = {
        **COMMON,
        "delays": Sweep(0.0, 50e-6, 251, 0.0, MAX_PROGRAM / 2, "s", "waits between the two pi/2 pulses"),
        "detuning": Number(0.5e6, 1e3, 50e6, "Hz", "how far below the qubit's setting the pulses are driven"),
    }
    sweep, axis, unit = "delays", "delay", "s"
    display = (1e-6, "µs")

    def check(self):
        delays, detuning = self.params["delays"], self.params["detuning"]
        step = abs(delays["stop"] - delays["start"]) / (delays["points"] - 1)
        # four samples per fringe leave room for the fringes to be faster than the detuning
        if step > 1 / (4 * detuning):
            raise ValueError(f"{self.name}: parameter 'delays' samples every {step:.3g} s, too coarse for "
                             f"parameter 'detuning' {detuning:g} Hz: at most {1 / (4 * detuning):.3g} s")

    def offset(self, value):
        return -self.params["detuning"]

    def ops(self, value, settings):
        return [{"op": "x90"}, {"op": "wait", "duration": value}, {"op": "x90"}]

    @staticmethod
    def model(delay, fringe, T2star, contrast, background, phase, **_):
        return background + contrast / 2 * np.exp(-delay / T2star) * np.cos(2 * np.pi * fringe * delay + phase)

    def fit(self, data):
        x, y = data[self.axis], data["population"]
        span, step = x[-1] - x[0], float(np.min(np.diff(x)))
        nyquist = 1 / (2 * step)

        def columns(fringe, decay):
            envelope = np.exp(-(x - x[0]) / decay)
            turn = 2 * np.pi * fringe * x
            return np.column_stack([np.ones_like(x), envelope * np.cos(turn), envelope * np.sin(turn)])

        fringe, _ = linear_scan(np.linspace(0.5 / span, nyquist, 8 * len(x)), lambda f: columns(f, span / 2), y)
        decay, (background, c, s) = linear_scan(np.geomspace(step, 20 * span, 60), lambda d: columns(fringe, d), y)
        guess = {"fringe": fringe, "T2star": decay, "contrast": 2 * np.hypot(c, s) * np.exp(x[0] / decay),
                 "background": background, "phase": np.arctan2(-s, c)}
        bounds = {"fringe": (0.0, nyquist), "T2star": (step / 2, 100 * span), "contrast": (0.0, 2.0),
                  "background": (-0.5, 1.5), "phase": (-4 * np.pi, 4 * np.pi)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "contrast", values, errors)
        values["frequency"] = float(np.mean(data["frequency"])) + values["fringe"]
        errors["frequency"] = errors["fringe"]
        return values, errors

    def updates(self, fit):
        return {self.path("frequency"): fit["frequency"], self.path("T2star"): fit["T2star"]}

    def summary(self, fit):
        return f"T2* = {fit['T2star'] * 1e6:.2f} µs, f = {fit['frequency'] / 1e9:.6f} GHz"
