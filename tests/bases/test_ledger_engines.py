"""The database wrapper on both engines: the home's SQLite file and a real PostgreSQL server."""
import threading

import pytest

from orvane.bases.ledger import DataBase


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path):
    if request.param == "sqlite":
        return DataBase(tmp_path)
    return DataBase(tmp_path, request.getfixturevalue("pg_url"))


def task_row(tid, name="n"):
    return [tid, name, "u", 0, "s", "Pending", "f", f"/g{tid}", "c", "", ""]


def test_new_database_has_the_schema_defaults_and_enforced_references(db):
    assert db.execute("SELECT ID, RID, ROLE FROM role ORDER BY ID", []) == [
        (1, "r0", "admin"), (2, "r1", "user"), (3, "r3", "guest")]
    assert db.execute("SELECT AID, AUTH FROM auth ORDER BY ID", []) == [(1, "r"), (2, "w"), (3, "rw")]
    with pytest.raises(RuntimeError, match="^SQL: .*(FOREIGN KEY|foreign key)"):
        db.execute("INSERT INTO uinr (UID, RID) VALUES (?, ?)", ["nobody", "r0"])
    assert db.sqlsrv.kind in ("sqlite", "postgresql")


def test_select_matches_as_before_on_both_engines(db):
    for tid, name in [(1, "Rabi"), (12, "ramsey"), (21, "rabi_2")]:
        db.insert(task_row(tid, name))
    tids = lambda pattern, column="TID", fuzzy=False: [r[0] for r in db.select(
        ["tid"], [pattern], [column], fuzzy=fuzzy)]
    assert tids("1") == [1]            # task 1 alone, never 12 or 21
    assert tids("01") == []            # the text of the number must match
    assert tids("1", fuzzy=True) == [1, 12, 21]
    assert tids("RABI", "name") == [1]                  # letters in either case
    assert tids("rabi_", "name", fuzzy=True) == [21]    # "_" stands for one character
    assert db.select(["tid"], ["12", "/g12"], ["TID", "DATASET"], fuzzy=False) == [(12,)]
    assert db.select(["tid"], ["2"], ["id"], fuzzy=False) == [(12,)]  # by row id, as getid does


def test_upgrade_is_all_or_nothing_and_keeps_the_version(db):
    assert db.version == 0
    db.upgrade(1, ["CREATE TABLE a (X INTEGER)"])
    assert db.version == 1
    with pytest.raises(RuntimeError, match="^SQL: "):
        db.upgrade(2, ["CREATE TABLE b (X INTEGER)", "INSERT INTO missing VALUES (1)"])
    assert db.version == 1
    with pytest.raises(RuntimeError):
        db.execute("SELECT * FROM b", [])
    db.execute("INSERT INTO a (X) VALUES (?)", [5])  # the connection is usable after the rollback
    assert db.execute("SELECT X FROM a", []) == [(5,)]


def test_load_keeps_ids_and_new_rows_follow_them(db):
    db.load("task", ["ID"] + ["TID", "NAME", "USER", "PRIORITY", "SYSTEM", "STATUS", "FILENAME",
                              "DATASET", "CREATED", "FINISHED", "COMMITTED"],
            [[40 + i] + task_row(i) for i in range(1, 4)])
    db.insert(task_row(9))
    assert db.execute("SELECT ID, TID FROM task ORDER BY ID", []) == [(41, 1), (42, 2), (43, 3), (44, 9)]
    with pytest.raises(RuntimeError, match="^SQL: .*(UNIQUE|unique|duplicate)"):
        db.load("task", ["ID", "TID", "NAME", "USER", "PRIORITY", "SYSTEM", "STATUS", "FILENAME", "DATASET",
                         "CREATED", "FINISHED", "COMMITTED"], [[50] + task_row(20), [51] + task_row(1)])
    assert db.execute("SELECT COUNT(*) FROM task", []) == [(4,)]  # neither row of the failed load


def test_threads_share_the_connection(db):
    errors = []

    def work(k):
        try:
            for i in range(25):
                db.insert(task_row(k * 100 + i))
                assert db.select(["tid"], [str(k * 100 + i)], fuzzy=False) == [(k * 100 + i,)]
        except Exception as error:  # reported below
            errors.append(error)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 7)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == []
    assert db.execute("SELECT COUNT(*) FROM task", []) == [(150,)]


@pytest.mark.parametrize("sql, error", [
    ("SELECT 1; DROP TABLE task", "one statement|multiple commands"),
    ("SELECT ? ", "Incorrect number of bindings"),
])
def test_bad_statements_fail_cleanly(db, sql, error):
    with pytest.raises(RuntimeError, match=error):
        db.execute(sql, [])
    assert db.execute("SELECT COUNT(*) FROM role", []) == [(3,)]


def test_unreachable_postgresql_is_a_clear_error(tmp_path, unused_port):
    with pytest.raises(RuntimeError, match="^SQL: cannot connect to PostgreSQL"):
        DataBase(tmp_path, f"postgresql://postgres@127.0.0.1:{unused_port}/none")
