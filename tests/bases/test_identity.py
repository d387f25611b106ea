import time

import pytest

from orvane.bases import Identity


def test_identity_sets_its_fields_and_takes_the_wall_clock():
    before = time.time_ns()
    identity = Identity(7, "scan", "alice", 3)
    after = time.time_ns()
    assert (identity.tid, identity.name, identity.user, identity.priority, identity.system) == (
        7, "scan", "alice", 3, "")
    assert before <= identity.ctime <= after


def test_calling_gives_a_new_identity_dictionary_in_key_order():
    identity = Identity(1, user="bob")
    first = identity("ignored", key="ignored")
    assert list(first.items()) == [
        ("tid", 1), ("name", ""), ("user", "bob"), ("priority", 0), ("system", "")]
    first["tid"] = 99
    identity.priority = 5
    assert identity()["tid"] == 1 and identity()["priority"] == 5


def test_creation_times_do_not_go_back():
    times = [Identity(i).ctime for i in range(100)]
    assert times == sorted(times)


@pytest.mark.parametrize("args", [(), (1, "n", "u", 0, 5)])
def test_argument_counts_are_bounded(args):
    with pytest.raises(TypeError, match="at (least|most)"):
        Identity(*args)
