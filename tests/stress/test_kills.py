"""SIGKILL at random moments while small tasks record and save: the real `zento serve` is killed,
started again on the same home, and once it has run the tasks that were waiting, the home is
looked at whole (stored_state): every data file readable, every task ever seen saved still complete
and in step order, one index row per task pointing to its group, the registry loading from image
and JSON with a consistent git repository, and a sound database.

Two kills in three are aimed: they come the moment the server is seen holding a data file open,
or a file of the registry's checkpoint or git repository (a save takes about a millisecond of a
task's hundred, so random moments alone seldom cut one).

The normal run kills 20 times on HDF5; `make stress` kills 200 times on HDF5 and 200 on Zarr."""
import os
import random
import sqlite3
import time
from pathlib import Path

import pytest

from serving import wait_until
from stored_state import Findings, inspect

# Few steps and shots, so that much of the time goes into saving and a kill often lands in a save.
BODIES = [{"experiment": "rabi", "amplitudes": {"points": 5}, "shots": 10},
          {"experiment": "spectroscopy", "offsets": {"points": 5}, "shots": 10},
          {"experiment": "rabi", "qubit": "Q1", "amplitudes": {"points": 7}, "shots": 10}]
BATCH = 8            # tasks submitted after each restart
KILL_WITHIN = 1.5    # s after the batch is in: a kill comes at a uniformly random moment of it
AIM_WITHIN = 5.0     # s an aimed kill waits for a file to be opened
AIMS = [None, "dat", "cfg"]  # in turn: a random moment, a save, a registry checkpoint
ROLLED_BACK = "rolled back a save that was cut off"


def open_tasks(home):
    with sqlite3.connect(home / "checkpoint.db") as db:
        return db.execute("SELECT COUNT(*) FROM journal WHERE STATE IN ('Pending', 'Running')").fetchone()[0]


def holds_file_in(pid, directory):
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            if os.readlink(fd).startswith(directory):
                return True
        except FileNotFoundError:  # closed meanwhile
            pass
    return False


def kill_moment(served, rng, aim):
    """Waits for the moment of the kill: random, or the first sight of an open file in the
    directory `aim` of the home ("dat": a save, "cfg": a registry checkpoint or its commit)."""
    if aim is None:
        time.sleep(rng.uniform(0, KILL_WITHIN))
        return
    directory, deadline = str(served.home / aim), time.monotonic() + AIM_WITHIN
    while not holds_file_in(served.process.pid, directory) and time.monotonic() < deadline:
        time.sleep(0)


def rolled_back(home):
    """How many saves cut off by a kill the restarted servers rolled back."""
    return sum(path.read_text().count(ROLLED_BACK) for path in (home / "log").glob("*.log"))


def kill_and_look(serve, kills, backend, seed):
    """Runs `kills` rounds of start, look, submit, kill; answers the findings summed over the rounds
    and the home."""
    rng, total = random.Random(seed), Findings()
    for round in range(kills + 1):
        served = serve("lab", env={"ORVANE_BACKEND": backend})
        admin = served.connect()
        wait_until(lambda: open_tasks(served.home) == 0, 300, "the end of the waiting tasks")
        total.add(inspect(served.home, total.saved))
        if round == kills:
            return total, served.home
        for _ in range(BATCH):
            admin.submit(rng.choice(BODIES), priority=rng.randint(0, 3))
        kill_moment(served, rng, AIMS[round % len(AIMS)])
        served.kill()


@pytest.mark.parametrize("backend, kills", [
    pytest.param("hdf5", 200, marks=pytest.mark.stress),
    pytest.param("zarr", 200, marks=pytest.mark.stress),
    ("hdf5", 20),
])
def test_kills_at_random_moments_lose_nothing_saved(serve, backend, kills):
    found, home = kill_and_look(serve, kills, backend, seed=kills)
    print(f"\n{backend}: {kills} kills, {rolled_back(home)} cut a save, {len(found.saved)} tasks saved, "
          f"{len(found.unreadable)} unreadable files, {found.lost_steps} lost saved steps, "
          f"{len(found.problems)} other problems")
    assert found.sound, "\n".join(sorted(set(found.problems))[:40])
