import numpy as np
import pytest

from orvane.bases.paramtree import ZentoRegistry

from zento.experiments.layout import initial_registry
from zento.device.stages import Compiler, Device


@pytest.fixture
def registry():
    """A new system's registry on the default simulated chip."""
    return ZentoRegistry(registry=initial_registry())


@pytest.fixture
def measure():
    """Runs an experiment's steps through the two stage services in this process and returns the
    data as the recorder stacks them: one row per step, in the order steps finished (here
    reversed, as a pipeline with several compilers may hand them on)."""
    compiler = Compiler()

    def run(experiment, registry, seed=1, config=None):
        device = Device(config)
        results = [device.execute(compiler.execute(step)) for step in experiment.steps(registry, seed)][::-1]
        return {key: np.stack([result[key] for result in results]) for key in results[0]}
    return run
