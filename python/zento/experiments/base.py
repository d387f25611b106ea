"""The base of experiments. An experiment is built for one task from the task's parameters
(checked against its schema) and sweeps one parameter, on one qubit or on several together:

    experiment = Rabi({"qubit": "Q0", "amplitudes": {"stop": 0.8}})
    experiment.steps(registry, seed)   # step payloads for the pipeline (zento.device.pulses)
    experiment.axes()                  # {"amplitude": the swept values}
    experiment.analyse(data)           # fitted values, their "stderr", the "curve" and "chi2"
    experiment.held(fit)               # why the fit may not update the registry, or None
    experiment.updates(fit)            # registry path -> calibrated value
    experiment.plot(data, fit)         # a matplotlib Figure

With `"qubit": ["Q0", "Q1"]` every step plays on both qubits and each data key gets a trailing
qubit axis; `split(data)` gives each qubit's data, and `single(qubit)` the experiment on that
qubit alone, which analyses, updates and summarises them.

A subclass sets `name`, `parameters` (a schema: zento.experiments.schema), `sweep` (the swept
parameter), `axis`, `unit` and `axis_name` (the data key, unit and long name of its values),
`fitted` (each fitted value's unit and long name), `coordinates` (data keys that label the points
besides the axis), `writes` (fitted value -> the qubit's setting it calibrates) and `trust`
(zento.experiments.trust), and writes `ops` (the gates of one point), `model` (the fitted
function, taking the fit's values as keywords), `fit` and `summary`; `offset` when the drive
frequency moves, `points` when a point is more than its swept value, `scale` and `inside` to judge
a written value against something other than itself and the sweep.

What a data file needs to describe itself comes from here: `description()` (the axis, the
coordinates, each data key's unit and long name), `resolved(seed)` (the parameters as run) and
`registry_values(steps)` (what the steps read from the registry)."""
import copy
import inspect

import numpy as np

from zento.experiments import plotting
from zento.experiments.fitting import FitError
from zento.experiments.schema import Sweep, validate
from zento.experiments.layout import path, read_settings
from zento.experiments.trust import Trust, reduced_chi2


# Unit and long name of the data keys every step has besides the axis ("" for dimensionless).
MEASURED = {"counts": ("", "shots read as 1"), "population": ("", "fraction of shots read as 1"),
            "frequency": ("Hz", "drive carrier frequency")}
# what every fit says of itself beside its fitted values
FIT_QUALITY = {"points": ("", "points the fit used"), "chi2": ("", "reduced chi-square against the shot noise")}


class Experiment:
    name = ""
    parameters = {}
    sweep = ""
    axis = ""
    unit = ""
    axis_name = ""
    coordinates = ()
    fitted = {}           # fitted value -> (unit, long name)
    display = (1.0, "")   # the axis' plotting scale and unit
    writes = {}           # fitted value -> the setting of the qubit it calibrates
    inside_keys = ()      # fitted values that must lie inside the range the sweep measured
    trust = Trust()

    def __init__(self, params):
        self.params = validate(self.name, self.parameters, params)
        self.check()

    def check(self):
        """Checks across parameters; ValueError naming them."""

    @classmethod
    def schema(cls):
        return {key: param.describe() for key, param in cls.parameters.items()}

    @classmethod
    def description(cls):
        """The layout of the data: "dimension" (the swept axis), "coordinates" (the data keys
        that label the points) and "variables" (data key -> "units", "long_name")."""
        quantities = {cls.axis: (cls.unit, cls.axis_name), **MEASURED}
        return {"dimension": cls.axis, "coordinates": [cls.axis, *cls.coordinates],
                "variables": described(quantities)}

    @classmethod
    def quantities(cls):
        """Fitted value and fit quality -> "units", "long_name"."""
        return described({**cls.fitted, **FIT_QUALITY})

    @property
    def qubits(self):
        """The qubits the task measures, in order."""
        qubit = self.params["qubit"]
        return list(qubit) if isinstance(qubit, list) else [qubit]

    @property
    def stacked(self):
        """Whether the data carry a trailing qubit axis: the task listed its qubits."""
        return isinstance(self.params["qubit"], list)

    def single(self, qubit):
        """This experiment on one of its qubits alone."""
        one = copy.copy(self)
        one.params = {**self.params, "qubit": qubit}
        return one

    def split(self, data):
        """qubit -> that qubit's data, of a task's data (key -> one value per step)."""
        if not self.stacked:
            return {self.qubits[0]: data}
        return {qubit: {key: np.asarray(values)[..., index] for key, values in data.items()}
                for index, qubit in enumerate(self.qubits)}

    @classmethod
    def limits(cls):
        """What a fit must show before it writes the registry."""
        return {**cls.trust.describe(), "writes": [path("<qubit>", setting) for setting in cls.writes.values()],
                "inside_sweep": list(cls.inside_keys)}

    def axes(self):
        return {self.axis: Sweep.values(self.params[self.sweep])}

    def seed(self, default):
        """The noise seed: the task's "seed" parameter, else `default` (the server passes the tid)."""
        return default if self.params["seed"] is None else self.params["seed"]

    def resolved(self, seed):
        """The parameters as run: the defaults filled in, the seed used and the swept values."""
        swept = {**self.params[self.sweep], "values": self.axes()[self.axis].tolist()}
        return {**self.params, "seed": self.seed(seed), self.sweep: swept}

    def registry_values(self, steps):
        """Registry path -> value of the settings the steps carry, as read from the registry."""
        return {path(one["qubit"], key): value for one in (steps[0]["qubits"] if steps else [])
                for key, value in one["settings"].items()}

    def points(self):
        """What each step records, in step order: the swept value, and whatever else sets it apart."""
        return [{self.axis: float(value)} for value in self.axes()[self.axis]]

    def steps(self, registry, seed):
        """One step per point, carrying each qubit's settings read from the registry now, with the
        noise seed `seed(seed)`."""
        settings = {qubit: read_settings(registry, qubit) for qubit in self.qubits}
        seed = self.seed(seed)
        return [{"shots": self.params["shots"], "seed": [seed, index], "stack": self.stacked, "record": point,
                 "qubits": [{"qubit": qubit, "settings": settings[qubit], "offset": self.offset(point),
                             "ops": self.ops(point[self.axis], settings[qubit])} for qubit in self.qubits]}
                for index, point in enumerate(self.points())]

    def offset(self, point):
        """The drive carrier's offset from the qubit's frequency setting at this point (Hz)."""
        return 0.0

    def ops(self, value, settings):
        raise NotImplementedError

    @staticmethod
    def model(x, **values):
        """The fitted function of the axis' values; extra keywords are ignored."""
        raise NotImplementedError

    def arrange(self, data):
        """The data (key -> one value per step, in the order steps finished) sorted along the axis."""
        along = np.asarray(data[self.axis])
        order = np.argsort(along.reshape(len(along), -1)[:, 0], kind="stable")
        return {key: np.asarray(values)[order] for key, values in data.items()}

    def analyse(self, data):
        """The fit of the data: the fitted values, their "stderr", the model's "curve" at the
        sorted points, the number of "points" and the reduced "chi2" against the shot noise."""
        data = self.arrange(data)
        if len(data[self.axis]) < 5:
            raise FitError(f"{self.name}: {len(data[self.axis])} points are too few to fit")
        values, errors = self.fit(data)
        curve = self.model(data[self.axis], **values)
        chi2 = reduced_chi2(data["population"], curve, self.params["shots"], self.free())
        return {**values, "stderr": errors, "curve": curve, "points": len(curve), "chi2": chi2}

    def free(self):
        """The number of the model's fitted parameters."""
        return sum(1 for parameter in list(inspect.signature(self.model).parameters.values())[1:]
                   if parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD)

    def fit(self, data):
        """(values, standard errors) of the sorted data."""
        raise NotImplementedError

    def held(self, fit):
        """Why the fit may not update the registry (a text), or None when the experiment's trust
        limits all hold."""
        errors = {key: (fit["stderr"][key], *self.scale(key, fit)) for key in self.writes}
        inside = {key: (fit[key], *self.inside(key)) for key in self.inside_keys}
        reason = self.trust.verdict(fit["points"], self.params["shots"], fit["chi2"], errors, inside)
        return None if reason is None else f"{self.name}: {reason}"

    def scale(self, key, fit):
        """(scale, its name) that the standard error of the written value `key` is judged against."""
        return fit[key], key

    def inside(self, key):
        """(low, high) that the fitted value `key` must lie in: the sweep less a step at each end,
        where a fit bounded by the sweep ends up when the data do not hold the value."""
        sweep = self.params[self.sweep]
        low, high = sorted((sweep["start"], sweep["stop"]))
        step = (high - low) / (sweep["points"] - 1)
        return low + step, high - step

    def updates(self, fit):
        """Registry path -> the calibrated value."""
        return {self.path(setting): fit[key] for key, setting in self.writes.items()}

    def summary(self, fit):
        """The fit in one line of text."""
        raise NotImplementedError

    def branches(self, data, fit):
        """(label, which points, the model's values) of each curve the data follow."""
        return [("", np.ones(len(data[self.axis]), dtype=bool), fit)]

    def plot(self, data, fit=None):
        """The data along the axis with the fitted curve; fit: of the one qubit, or qubit -> fit
        (None where a qubit has none) when the data are stacked."""
        fits = fit if self.stacked else {self.qubits[0]: fit}
        return plotting.figure(self, {qubit: (self.single(qubit), self.arrange(part), (fits or {}).get(qubit))
                                      for qubit, part in self.split(data).items()})

    def path(self, key):
        """The registry path of the task's qubit's setting `key`."""
        return path(self.params["qubit"], key)


def described(quantities):
    """name -> (unit, long name) as name -> {"units", "long_name"}."""
    return {name: {"units": unit, "long_name": long_name} for name, (unit, long_name) in quantities.items()}
