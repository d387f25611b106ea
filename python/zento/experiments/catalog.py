"""The experiments a server knows by name: the built-in ones, those of installed packages (entry
point group "zento.experiments", each naming an Experiment subclass) and those of the home's
experiments/*.py files (every Experiment subclass defined there with a name). A plug-in that fails
to load or repeats a taken name is skipped and its error kept in `errors`, so one bad file does not
keep the server from starting."""
import importlib.util
import sys
from importlib.metadata import entry_points
from pathlib import Path

from zento.checks import unknown_name
from zento.experiments.base import Experiment
from zento.experiments.rabi import Rabi
from zento.experiments.ramsey import Ramsey
from zento.experiments.spectroscopy import Spectroscopy
from zento.experiments.t1 import EnergyRelaxation

BUILT_IN = (Spectroscopy, Rabi, Ramsey, EnergyRelaxation)
GROUP = "zento.experiments"
HOME_PACKAGE = "zento_home_experiments"
SERVER_KEYS = ("wait", "update")   # keys of a task body that the server reads, not the experiment


class Catalog:
    def __init__(self):
        self.kinds = {}
        self.errors = []

    @classmethod
    def load(cls, home=None):
        catalog = cls()
        for kind in BUILT_IN:
            catalog.add(kind, "built-in")
        for point in entry_points(group=GROUP):
            catalog._guarded(f"entry point {point.name}", lambda: [point.load()])
        if home is not None:
            for file in sorted(Path(home, "experiments").glob("[!_]*.py")):
                catalog._guarded(str(file), lambda: _defined_in(file))
        return catalog

    def _guarded(self, origin, load):
        try:
            kinds = load()
            for kind in kinds:
                self.add(kind, origin)
        except Exception as error:
            self.errors.append(f"{origin}: {type(error).__name__}: {error}")

    def add(self, kind, origin):
        if not (isinstance(kind, type) and issubclass(kind, Experiment)):
            raise TypeError(f"{kind!r} is not an Experiment subclass")
        if not isinstance(kind.name, str) or not kind.name.isidentifier():
            raise ValueError(f"experiment {kind.__name__} needs a name such as 'rabi', has {kind.name!r}")
        if kind.name in self.kinds:
            raise ValueError(f"experiment name {kind.name!r} is taken by {self.kinds[kind.name].__module__}")
        self.kinds[kind.name] = kind

    def names(self):
        return sorted(self.kinds)

    def get(self, name):
        try:
            return self.kinds[name]
        except (KeyError, TypeError):
            raise ValueError(unknown_name("experiment", name, self.kinds)) from None

    def build(self, body):
        """The experiment of a task body {"experiment": name, **parameters}; the body's "wait" and
        "update" are the server's, no parameters."""
        if not isinstance(body, dict):
            raise ValueError(f"a task body must be a dict, got {type(body).__name__}")
        params = {key: value for key, value in body.items() if key not in SERVER_KEYS}
        return self.get(params.pop("experiment", None))(params)


def _defined_in(file):
    """The named Experiment subclasses that a file defines (not those it imports)."""
    name = f"{HOME_PACKAGE}.{file.stem}"
    spec = importlib.util.spec_from_file_location(name, file)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses and pickling look classes up there
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return [kind for kind in vars(module).values()
            if isinstance(kind, type) and issubclass(kind, Experiment) and kind.__module__ == name and kind.name]
