"""A process saving task groups one after the other into one data file, killed (SIGKILL) at random
moments, nearly all of them inside a save: once the cut-off save is rolled back, the file opens
with an independent reader, every group whose save had returned is there whole, and (HDF5) no
group is there in part. (Under Zarr, whose files are each replaced whole, a save cut off may leave
its group in part, without the snapshot that marks a group done; the kills of the running server
are tried on both back ends by tests/stress/test_kills.py.)"""
import multiprocessing
import os
import random
import signal
import time

import numpy as np

from orvane.recorder import BACKEND, Storage
from stored_state import read_store

ROUNDS = 30
STEPS = 20


def save_group(filename, group, number):
    data = [{"x": np.float64(step), "y": np.arange(16.0) + step} for step in range(STEPS)]
    Storage.save(data, filename, group, {"task": {}, "meta": {"number": number}}, 0, True,
                 {step: {} for step in range(STEPS)})


def save_forever(filename, done):
    """Saves groups until killed, naming each in `done` once its save has returned."""
    for number in range(10**9):
        group = f"Q{os.getpid()}/{number}"
        save_group(filename, group, number)
        with open(done, "a") as names:
            names.write(f"/{group}\n")


def seconds_of_a_save(tmp_path):
    start = time.monotonic()
    save_group(str(tmp_path / "scratch" / "T_2026.hdf5"), "Q/0", 0)
    return time.monotonic() - start


def test_kills_inside_saves_leave_every_returned_save_whole(tmp_path):
    filename, done = str(tmp_path / "T_2026.hdf5"), tmp_path / "done"
    stored = filename.replace("hdf5", BACKEND)
    fork, rng = multiprocessing.get_context("fork"), random.Random(7)
    (tmp_path / "scratch").mkdir()
    window = 4 * seconds_of_a_save(tmp_path)  # a kill comes within the first few saves
    for _ in range(ROUNDS):
        saver = fork.Process(target=save_forever, args=(filename, done))
        saver.start()
        time.sleep(rng.uniform(0.01, 0.01 + window))
        os.kill(saver.pid, signal.SIGKILL)
        saver.join()
        Storage.roll_back(str(tmp_path))
        assert not list(tmp_path.glob("*-journal"))
        store = tmp_path / os.path.basename(stored)
        # a kill before the first save made the file, or whose roll-back took it away, leaves none
        groups = read_store(store) if store.exists() else {}
        returned = set(done.read_text().split()) if done.exists() else set()
        assert returned <= groups.keys()
        for group, (arrays, snapshot) in groups.items():
            # a Zarr save cut off may leave its group in part, without the snapshot that marks it done
            if arrays and (group in returned or BACKEND == "hdf5"):
                assert snapshot is not None, group
                np.testing.assert_array_equal(arrays["x"], np.arange(STEPS))
                assert arrays["y"].size == STEPS * 16  # Zarr joins the values along their axis
    assert len(returned) > ROUNDS
