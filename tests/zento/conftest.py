import socket
import sys
from pathlib import Path

import numpy as np
import pytest

from orvane.bases.paramtree import ZentoRegistry

from zento.layout import initial_registry
from zento.stages import Compiler, Device

sys.path.insert(0, str(Path(__file__).parent))  # the tests import their helpers by module name

from serving import Served, make_program  # noqa: E402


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


@pytest.fixture(scope="session")
def zento_program(tmp_path_factory):
    """The `zento` program on a search path of its own (reboot runs it again from there)."""
    return make_program(tmp_path_factory.mktemp("bin"))


@pytest.fixture
def serve(zento_program, tmp_path):
    """Starts `zento serve` on homes under tmp_path (the administrator's password set); each
    server, its workers and its clients are ended when the test ends."""
    started = []

    def start(home="lab", *args, **kwargs):
        served = Served(zento_program, tmp_path / home, *args, **kwargs)
        started.append(served)
        return served
    yield start
    for served in started:
        served.close()


@pytest.fixture(scope="module")
def lab(zento_program, tmp_path_factory):
    """One server for a test module, on a new home."""
    served = Served(zento_program, tmp_path_factory.mktemp("lab") / "home")
    yield served
    served.close()


@pytest.fixture
def unused_port():
    """A port of 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
