import multiprocessing

import pytest


@pytest.fixture(scope="session")
def manager():
    """One manager process for the session: it holds the shared dictionaries of the tests."""
    with multiprocessing.Manager() as running:
        yield running


@pytest.fixture
def shared(manager):
    """The pipeline's shared state as the factory starts it, and the one lock guarding it."""
    return manager.dict(status="RUNNING", ready=0), multiprocessing.Lock()


@pytest.fixture
def reap():
    """Registers processes (or lists of them); each is terminated and joined when the test ends."""
    started = []
    yield started.append
    for item in started:
        for process in item if isinstance(item, list) else [item]:
            if process.pid is not None:
                process.terminate()
                process.join(10)
