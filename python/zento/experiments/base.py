"""The base of experiments. An experiment is built for one task from the task's parameters
(checked against its schema) and sweeps one parameter, on one qubit or on several together:

    experiment = Rabi({"qubit": "Q0", "amplitudes": {"stop": 0.8}})
    experiment.steps(registry, seed)   # step payloads for the pipeline (zento.device.pulses)
    experiment.axes()                  # {"amplitude": the swept values}
    experiment.analyse(data)           # fitted values, their "stderr" and the "curve"
    experiment.updates(fit)            # registry path -> calibrated value
    experiment.plot(data, fit)         # a matplotlib Figure

With `"qubit": ["Q0", "Q1"]` every step plays on both qubits and each data key gets a trailing
qubit axis; `split(data)` gives each qubit's data, and `single(qubit)` the experiment on that
qubit alone, which analyses, updates and summarises them.

A subclass sets `name`, `parameters` (a schema: zento.experiments.schema), `sweep` (the swept
parameter), `axis` and `unit` (the data key and unit of its values), and writes `ops` (the gates of
one point), `model` (the fitted function, taking the fit's values as keywords), `fit`, `updates`
and `summary`; `offset` when the drive frequency moves."""
import copy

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

    def axes(self):
        return {self.axis: Sweep.values(self.params[self.sweep])}

    def steps(self, registry, seed):
        """One step per swept value, carrying each qubit's settings read from the registry now.
        The noise seed is the task's "seed" parameter, else `seed` (the server passes the tid)."""
        settings = {qubit: read_settings(registry, qubit) for qubit in self.qubits}
        seed = seed if self.params["seed"] is None else self.params["seed"]
        return [{"shots": self.params["shots"], "seed": [seed, index], "stack": self.stacked,
                 "record": {self.axis: value},
                 "qubits": [{"qubit": qubit, "settings": settings[qubit], "offset": self.offset(value),
                             "ops": self.ops(value, settings[qubit])} for qubit in self.qubits]}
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
        along = np.asarray(data[self.axis])
        order = np.argsort(along.reshape(len(along), -1)[:, 0], kind="stable")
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
        """The data along the axis with the fitted curve; fit: of the one qubit, or qubit -> fit
        (None where a qubit has none) when the data are stacked."""
        fits = fit if self.stacked else {self.qubits[0]: fit}
        return plotting.figure(self, {qubit: (self.single(qubit), self.arrange(part), (fits or {}).get(qubit))
                                      for qubit, part in self.split(data).items()})

    def path(self, key):
        """The registry path of the task's qubit's setting `key`."""
        return path(self.params["qubit"], key)
