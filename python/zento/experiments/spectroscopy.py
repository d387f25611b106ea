"""Qubit spectroscopy: a long saturating pulse swept in frequency around the qubit's setting. The
excited population traces a Lorentzian whose width grows with the drive's power; its centre is the
qubit's frequency."""
import numpy as np

from zento.experiments.base import Experiment
from zento.experiments.fitting import refine, require_signal
from zento.experiments.schema import COMMON, Number, Sweep
from zento.experiments.trust import Trust
from zento.device.pulses import MAX_PROGRAM


class Spectroscopy(Experiment):
    name = "spectroscopy"
    parameters = {
        **COMMON,
        "offsets": Sweep(-10e6, 10e6, 101, -500e6, 500e6, "Hz", "drive frequencies around the qubit's setting"),
        "amplitude": Number(0.02, 1e-4, 1.0, "", "amplitude of the saturating pulse (full scale 1)"),
        "duration": Number(200e-6, 1e-6, MAX_PROGRAM, "s", "length of the saturating pulse"),
    }
    sweep, axis, unit = "offsets", "offset", "Hz"
    axis_name = "drive frequency offset from the qubit's setting"
    coordinates = ("frequency",)   # the absolute drive frequency of each point
    fitted = {"centre": ("Hz", "line centre's offset from the qubit's setting"),
              "linewidth": ("Hz", "full width at half maximum of the line"),
              "height": ("", "height of the line"),
              "background": ("", "fraction of shots read as 1 off the line"),
              "frequency": ("Hz", "qubit frequency")}
    display = (1e6, "MHz")
    writes = {"frequency": "frequency"}
    inside_keys = ("centre",)
    trust = Trust(points=21, shots=100, most_error=0.05, least_error=1e-5)

    def offset(self, point):
        return point[self.axis]

    def scale(self, key, fit):
        return fit["linewidth"], "the linewidth"   # a frequency is as good as the line is narrow

    def ops(self, value, settings):
        return [{"op": "drive", "amplitude": self.params["amplitude"], "duration": self.params["duration"]}]

    @staticmethod
    def model(offset, centre, linewidth, height, background, **_):
        return background + height / (1.0 + (2.0 * (offset - centre) / linewidth) ** 2)

    def fit(self, data):
        x, y = data[self.axis], data["population"]
        step = np.min(np.diff(x))
        background = float(np.median(y))
        smooth = np.convolve(y - background, np.ones(3) / 3, mode="same")
        peak = int(np.argmax(smooth))
        guess = {"centre": x[peak], "linewidth": max(step * np.count_nonzero(smooth > smooth[peak] / 2), 2 * step),
                 "height": smooth[peak], "background": background}
        span = x[-1] - x[0]
        bounds = {"centre": (x[0], x[-1]), "linewidth": (step / 4, 2 * span), "height": (0.0, 1.5),
                  "background": (-0.5, 1.5)}
        values, errors = refine(self.name, self.model, x, y, guess, bounds)
        require_signal(self.name, "height", values, errors)
        carrier = float(np.mean(data["frequency"] - x))
        values["frequency"], errors["frequency"] = carrier + values["centre"], errors["centre"]
        return values, errors

    def summary(self, fit):
        return f"f = {fit['frequency'] / 1e9:.6f} GHz, FWHM {fit['linewidth'] / 1e6:.3f} MHz"
