"""The factory's shared state: a dictionary in shared memory that forked workers see and change."""
import multiprocessing

import numpy as np
import pytest

from orvane.factory import SharedState


def test_values_keep_their_kind_and_keys_their_order():
    state = SharedState()
    values = {"index": 0, "start": 1.5, "pipeline": False, "next": True, "waiter": None,
              "status": "RUNNING", "big": 2**80, "readfile": [1, "a"], "info": {"cpu": 3.0},
              "data": {"y": np.arange(3.0)}}
    state.update(values)
    assert list(state) == list(values) and len(state) == len(values)
    for key, value in values.items():
        if key == "data":
            np.testing.assert_array_equal(state[key]["y"], value["y"])
        else:
            assert state[key] == value and type(state[key]) is type(value)
    assert state.get("missing", 7) == 7 and "missing" not in state and 3 not in state
    del state["index"]
    assert state.pop("status") == "RUNNING" and state.pop("status", None) is None
    with pytest.raises(KeyError):
        state["index"]
    state.clear()
    assert state.copy() == {}


def test_a_forked_worker_changes_what_the_parent_reads():
    state = SharedState()
    state["ready"] = 0

    def bump():
        state["ready"] = state["ready"] + 1
        state["status"] = "SHUTDOWN"

    worker = multiprocessing.get_context("fork").Process(target=bump)
    worker.start()
    worker.join(10)
    assert state["ready"] == 1 and state["status"] == "SHUTDOWN"


@pytest.mark.parametrize("action, error", [
    (lambda s: s.__setitem__(3, 1), TypeError),
    (lambda s: s.__setitem__("k" * 200, 1), MemoryError),
    (lambda s: s.__setitem__("big", b"x" * 8192), MemoryError),
    (lambda s: SharedState(0), ValueError),
])
def test_what_it_cannot_hold_is_refused_and_the_state_stays_usable(action, error):
    state = SharedState(4096)
    with pytest.raises(error):
        action(state)
    state["ok"] = "fine"
    assert state["ok"] == "fine"
