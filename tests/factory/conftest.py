"""Fixtures that start the test server of labserver.py on a fresh home, logged in, and stop
everything it started afterwards."""
import sys
from pathlib import Path

import pytest

# The tests import the server and its helpers by module name.
sys.path.insert(0, str(Path(__file__).parent))

from labserver import LabServer, Measure, Scale, close, login  # noqa: E402


@pytest.fixture
def make_server(tmp_path):
    """Builds servers on homes under tmp_path (logged in, pipeline of Scale and Measure, with a
    node Q0 in the registry); every one is closed at the end of the test."""
    made = []

    def make(home="home", build=True, offset=0.0, **kwargs):
        server = LabServer(tmp_path / home, **kwargs)
        made.append(server)
        login(server)
        registry = server.registry()
        if "Q0" not in registry:
            registry.create("Q0", {"setting": {"LO": 4.5e9, "IF": 1e8}})
        if build:
            server.build([Scale, Measure], [(), (offset,)])
        return server

    yield make
    for server in made:
        close(server)


@pytest.fixture
def server(make_server):
    return make_server()
