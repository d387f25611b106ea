"""The base of experiments. An experiment is built for one task from the task's parameters
(checked against its schema) and sweeps one parameter:

    experiment = Rabi({"qubit": "Q0", "amplitudes": {"stop": 0.8}})
    experiment.steps(registry, seed)   # step payloads for the pipeline (zento.device.pulses)
    experiment.axes()                  # {"amplitude": the swept values}
    experiment.analyse(data)           # fitted values, their "stderr" and the "curve"
    experiment.updates(fit)            # registry path -> calibrated value
    experiment.plot(data, fit)         # a matplotlib Figure

A subclass sets `name`, `parameters` (a schema: zento.experiments.schema), `sweep` (the swept
parameter), `axis` and `unit` (the data key and unit of its values), and writes `ops` (the gates of
one point), `model` (the fitted function, taking the fit's values as keywords), `fit`, `updates`
and `summary`; `offset` when the drive frequency moves."""
import numpy as np

from zento.experiments import plotting
from zento.experiments.fitting import FitError
from zento.experiments.schema import Sweep, validate
from zento.experiments.layout import path, read_settings


class Experiment:
    name = ""
    parameters = {}
    sweep = ""
    axis = ""
    unit = ""
    display = (1.0, "")   # the axis' plotting scale and unit

    def __init__(self, params):
        self.params = validate(self.name, self.parameters, params)
        self.check()

    def check(self):
        """Checks across parameters; ValueError naming them."""

    @classmethod
    def schema(cls):
        return {key: param.describe() for key, param in cls.parameters.items()}

    def axes(self):
        return {self.axis: Sweep.values(self.params[self.sweep])}

    def steps(self, registry, seed):
        """One step per swept value, carrying the qubit's settings read from the registry now.
        The noise seed is the task's "seed" parameter, else `seed` (the server passes the tid)."""
        qubit = self.params["qubit"]
        settings = read_settings(registry, qubit)
        seed = seed if self.params["seed"] is None else self.params["seed"]
        return [{"qubit": qubit, "shots": self.params["shots"], "seed": [seed, index],
                 "settings": settings, "offset": self.offset(value), "ops": self.ops(value, settings),
                 "record": {self.axis: value}}
                for index, value in enumerate(map(float, self.axes()[self.axis]))]

    def offset(self, value):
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
        order = np.argsort(np.asarray(data[self.axis]), kind="stable")
        return {key: np.asarray(values)[order] for key, values in data.items()}

    def analyse(self, data):
        data = self.arrange(data)
        if len(data[self.axis]) < 5:
            raise FitError(f"{self.name}: {len(data[self.axis])} points are too few to fit")
        values, errors = self.fit(data)
        return {**values, "stderr": errors, "curve": self.model(data[self.axis], **values)}

    def fit(self, data):
        """(values, standard errors) of the sorted data."""
        raise NotImplementedError

    def updates(self, fit):
        raise NotImplementedError

    def summary(self, fit):
        """The fit in one line of text."""
        raise NotImplementedError

    def plot(self, data, fit=None):
        return plotting.figure(self, self.arrange(data), fit)

    def path(self, key):
        """The registry path of the task's qubit's setting `key`."""
        return path(self.params["qubit"], key)
