import multiprocessing
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

# Helper modules of the tests are imported by module name.
sys.path.insert(0, str(Path(__file__).parent))

from serving import Served, make_program  # noqa: E402


@pytest.fixture(scope="session")
def manager():
    """One manager process for the session: it holds the shared dictionaries of the tests."""
    with multiprocessing.Manager() as running:
        yield running


@pytest.fixture(scope="session")
def postgres_server():
    """One PostgreSQL server for the session; missing PostgreSQL fails its tests, never skips them."""
    from postgres import Postgres

    server = Postgres().start()
    yield server
    server.stop()


@pytest.fixture
def pg_url(postgres_server):
    """The address of a new, empty PostgreSQL database."""
    return postgres_server.new_database()


@pytest.fixture(scope="session")
def object_store():
    """One S3-compatible endpoint (moto's server mode) for the session; a missing moto fails its
    tests, never skips them."""
    from object_store import ObjectStore

    store = ObjectStore().start()
    yield store
    store.stop()


@pytest.fixture
def bucket(object_store):
    """The name of a new, empty bucket of the session's endpoint."""
    return object_store.new_bucket()


@pytest.fixture
def shared(manager):
    """The pipeline's shared state as the factory starts it, and the one lock guarding it."""
    return manager.dict(status="RUNNING", ready=0), multiprocessing.Lock()


@pytest.fixture
def logged(tmp_path):
    """Points this process's log at a fresh directory (the setup is process-wide, so earlier
    tests may have moved it) and returns a reader of everything logged since."""
    import kybo

    logdir = tmp_path / "log"
    kybo.ilog(name="ZentoServer", logdir=str(logdir), level=10, when="H", count=10)
    return lambda: "".join(p.read_text() for p in sorted(logdir.glob("*.log")))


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


def _report(send, fn, args):
    send.send(fn(*args))


@pytest.fixture
def in_child():
    """Runs fn(*args) in a forked child and returns what it returns, so that a crash or a hang
    there fails the test instead of taking the runner with it."""
    fork = multiprocessing.get_context("fork")

    def run(fn, *args, timeout=60):
        receive, send = fork.Pipe(duplex=False)
        child = fork.Process(target=_report, args=(send, fn, args))
        child.start()
        send.close()
        try:
            if not receive.poll(timeout):
                pytest.fail(f"{fn.__name__}{args!r:.200} hung for {timeout} s")
            return receive.recv()
        except EOFError:
            child.join(10)
            pytest.fail(f"{fn.__name__}{args!r:.200} died with exit code {child.exitcode}")
        finally:
            child.kill()
            child.join()

    return run


@pytest.fixture
def rerun_under_zarr(tmp_path):
    """Runs a test file again in a child interpreter that selects the Zarr back end at import."""
    import orvane

    def rerun(test_file):
        package_root = os.path.dirname(os.path.dirname(orvane.__file__))
        env = dict(os.environ, ORVANE_BACKEND="zarr", PYTHONPATH=package_root)
        run = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", test_file],
            env=env, capture_output=True, text=True, cwd=tmp_path, timeout=300,
        )
        assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-2000:]

    return rerun


@pytest.fixture(scope="module")
def serve_rpc():
    """Starts tests/rpc_service.py in a process of its own, under a command prefix such as
    `ip netns exec NS` if given, and returns the port it serves. Each service is stopped at the
    end of the module and must then exit cleanly."""
    started = []

    def start(*args, prefix=()):
        script = Path(__file__).parent / "rpc_service.py"
        process = subprocess.Popen([*prefix, sys.executable, str(script), *map(str, args)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(process)
        line = process.stdout.readline()
        assert line.startswith("ready"), f"service did not start: {line!r}"
        return int(line.split()[1])

    yield start
    for process in started:
        process.stdin.close()
        assert process.wait(15) == 0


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
