"""The experiment library: experiments by name, their base and the fit error."""
from zento.experiments.base import Experiment
from zento.experiments.catalog import Catalog
from zento.experiments.fitting import FitError
from zento.experiments.rabi import Rabi
from zento.experiments.ramsey import Ramsey
from zento.experiments.spectroscopy import Spectroscopy
from zento.experiments.t1 import EnergyRelaxation

__all__ = ["Catalog", "EnergyRelaxation", "Experiment", "FitError", "Rabi", "Ramsey", "Spectroscopy"]
