"""Ramsey: two pi/2 pulses separated by a swept wait, driven once below and once above the qubit's
frequency setting by the same detuning. The fringes beat at the qubit's distance from each drive
and decay with T2*. One fringe cannot tell on which side of its drive the qubit lies; the two
sweeps can: of the two frequencies each allows, exactly one pair must agree, and it is the
qubit's. When none or both agree, the fit is held back instead of guessing."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import FitError, linear_scan, refine, require_signal
from zento.experiments.schema import COMMON, Number, Sweep
from zento.experiments.trust import Trust, reduced_chi2
from zento.device.pulses import MAX_PROGRAM

SIDES = {-1.0: "below", 1.0: "above"}   # the drive's side of the qubit's setting
AGREEMENT = 5.0    # two frequencies agree within this many combined standard errors


class Ramsey(Experiment):
    name = "ramsey"
    parameters = {
        **COMMON,
        "delays": Sweep(0.0, 50e-6, 251, 0.0, MAX_PROGRAM / 2, "s", "waits between the two pi/2 pulses"),
        "detuning": Number(0.5e6, 1e3, 50e6, "Hz", "how far below and above the qubit's setting the pulses are driven"),
    }
    sweep, axis, unit = "delays", "delay", "s"
    coordinates = ("side",)   # the side of the qubit's setting each point was driven on
    axis_name = "wait between the two pi/2 pulses"
    fitted = {"fringe": ("Hz", "fringe frequency: the qubit's distance from the drive"),
              "T2star": ("s", "dephasing time T2*"),
              "contrast": ("", "peak-to-peak height of the fringes at zero delay"),
              "background": ("", "mean fraction of shots read as 1"),
              "phase": ("rad", "phase of the fringes"),
              "frequency": ("Hz", "qubit frequency")}
    display = (1e-6, "µs")
    writes = {"frequency": "frequency", "T2star": "T2star"}
    inside_keys = ("fringe_below", "fringe_above")
    trust = Trust(points=11, shots=100, most_error=0.05, least_error=1e-6)

    def check(self):
        delays, detuning = self.params["delays"], self.params["detuning"]
        step = abs(delays["stop"] - delays["start"]) / (delays["points"] - 1)
        # four samples per fringe leave room for the fringes to be faster than the detuning
        if step > 1 / (4 * detuning):
            raise ValueError(f"{self.name}: parameter 'delays' samples every {step:.3g} s, too coarse for "
                             f"parameter 'detuning' {detuning:g} Hz: at most {1 / (4 * detuning):.3g} s")

    def points(self):
        return [{self.axis: float(delay), "side": side} for delay in self.axes()[self.axis] for side in SIDES]

    def offset(self, point):
        return point["side"] * self.params["detuning"]

    def ops(self, value, settings):
        return [{"op": "x90"}, {"op": "wait", "duration": value}, {"op": "x90"}]

    @staticmethod
    def model(delay, fringe, T2star, contrast, background, phase, **_):
        return background + contrast / 2 * np.exp(-delay / T2star) * np.cos(2 * np.pi * fringe * delay + phase)

    def analyse(self, data):
        data = self.arrange(data)
        sides, curve = {}, np.zeros(len(data[self.axis]))
        for side, label in SIDES.items():
            mask = data["side"] == side
            part = {key: values[mask] for key, values in data.items()}
            if len(part[self.axis]) < 5:
                raise FitError(f"{self.name}: {len(part[self.axis])} points driven {label} are too few to fit")
            values, errors = self.fit(part)
            curve[mask] = self.model(part[self.axis], **values)
            sides[label] = (values, errors, float(np.mean(part["frequency"])))
        (below, below_errors, below_drive), (above, above_errors, above_drive) = sides["below"], sides["above"]
        frequency, frequency_error, agreeing = resolve(below_drive, below["fringe"], below_errors["fringe"],
                                                       above_drive, above["fringe"], above_errors["fringe"])
        t2, t2_error = weighted(below["T2star"], below_errors["T2star"], above["T2star"], above_errors["T2star"])
        chi2 = reduced_chi2(data["population"], curve, self.params["shots"], 2 * self.free())
        return {"frequency": frequency, "T2star": t2, "fringe_below": below["fringe"], "fringe_above": above["fringe"],
                "below": below, "above": above, "agreeing": agreeing,
                "stderr": {"frequency": frequency_error, "T2star": t2_error,
                           "fringe_below": below_errors["fringe"], "fringe_above": above_errors["fringe"]},
                "curve": curve, "points": int(min(np.count_nonzero(data["side"] == side) for side in SIDES)),
                "chi2": chi2}

    def fit(self, data):
        """The fringes of one side: (values, standard errors) of the model's parameters."""
        x, y = data[self.axis], data["population"]
        span, step = x[-1] - x[0], float(np.min(np.diff(x)))
        nyquist = 1 / (2 * step)

        def columns(fringe, decay):
            envelope = np.exp(-(x - x[0]) / decay)
            turn = 2 * np.pi * fringe * x
            return [np.ones_like(x), envelope * np.cos(turn), envelope * np.sin(turn)]

        fringe, _ = linear_scan(np.linspace(0.5 / span, nyquist, 8 * len(x)), lambda f: columns(f, span / 2), y)
        decay, (background, c, s) = linear_scan(np.geomspace(step, 20 * span, 60), lambda d: columns(fringe, d), y)
        guess = {"fringe": fringe, "T2star": decay, "contrast": 2 * np.hypot(c, s) * np.exp(x[0] / decay),
                 "background": background, "phase": np.arctan2(-s, c)}
        bounds = {"fringe": (0.0, nyquist), "T2star": (step / 2, 100 * span), "contrast": (0.0, 2.0),
                  "background": (-0.5, 1.5), "phase": (-4 * np.pi, 4 * np.pi)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "contrast", values, errors)
        return values, errors

    def held(self, fit):
        if fit["agreeing"] != 1:
            return (f"{self.name}: the sweeps driven below and above agree on {fit['agreeing']} frequencies, "
                    f"not one: the side of the qubit cannot be told")
        return super().held(fit)

    def scale(self, key, fit):
        if key == "frequency":
            return self.params["detuning"], "the detuning"   # what the fringes measure it against
        return super().scale(key, fit)

    def inside(self, key):
        """A fringe must turn at least once over the sweep and be sampled twice per turn."""
        delays = self.params["delays"]
        span = abs(delays["stop"] - delays["start"])
        return 1 / span, (delays["points"] - 1) / (2 * span)

    def branches(self, data, fit):
        return [(label, data["side"] == side, fit[label]) for side, label in SIDES.items()]

    def summary(self, fit):
        return f"T2* = {fit['T2star'] * 1e6:.2f} µs, f = {fit['frequency'] / 1e9:.6f} GHz"


def resolve(below_drive, below_fringe, below_error, above_drive, above_fringe, above_error):
    """(frequency, its standard error, how many pairs agree) from the two sides' fringes: each
    side allows its drive plus or minus its fringe; the pair closest together gives the frequency."""
    error = float(np.hypot(below_error, above_error))
    pairs = [(abs(b - a), b, a) for b in (below_drive - below_fringe, below_drive + below_fringe)
             for a in (above_drive - above_fringe, above_drive + above_fringe)]
    agreeing = sum(1 for distance, _, _ in pairs if distance <= AGREEMENT * error)
    _, b, a = min(pairs)
    return (*weighted(b, below_error, a, above_error), agreeing)


def weighted(a, a_error, b, b_error):
    """The inverse-variance weighted mean of two values and its standard error."""
    wa, wb = 1 / max(a_error, 1e-300) ** 2, 1 / max(b_error, 1e-300) ** 2
    return float((a * wa + b * wb) / (wa + wb)), float(1 / np.sqrt(wa + wb))
