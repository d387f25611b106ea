"""Task ids of servers sharing one database: every one taken once, whichever server takes it."""
import threading

import pytest

from orvane.bases.ledger import DataBase

from zento.server.journal import Journal
from zento.server.migrations import LATEST, migrate


@pytest.fixture(params=["sqlite", "postgresql"])
def address(request):
    return "127.0.0.1" if request.param == "sqlite" else request.getfixturevalue("pg_url")


def test_two_servers_on_one_database_never_take_the_same_id(tmp_path, address):
    first = DataBase(tmp_path, address)
    assert migrate(first) == list(range(1, LATEST + 1))
    second = DataBase(tmp_path, address)  # a connection of its own, as another server has
    assert migrate(second) == []
    taken, errors = [], []

    def submit(db, k):
        journal = Journal(db)
        try:
            taken.extend(journal.add("rabi", f"user{k}", 0, "lab", {"k": k}) for _ in range(30))
        except RuntimeError as error:  # reported below
            errors.append(error)
    threads = [threading.Thread(target=submit, args=(db, k)) for k, db in enumerate([first, second] * 2)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == []
    assert sorted(taken) == list(range(1, 121))
    assert first.execute("SELECT COUNT(*) FROM journal", []) == [(120,)]
