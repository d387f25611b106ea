import inspect
import sqlite3
import subprocess
import sys
import threading

import pytest

from orvane.bases import ledger
from orvane.bases.ledger import DB, DataBase

INJECTION = "x'; DROP TABLE user; --"


@pytest.fixture
def db(tmp_path):
    return DataBase(tmp_path)


@pytest.fixture
def reader(tmp_path, db):
    con = sqlite3.connect(tmp_path / "checkpoint.db")
    yield con
    con.close()


def task_row(tid, **over):
    row = dict(TID=tid, NAME=f"n{tid}", USER="u", PRIORITY=0, SYSTEM="s", STATUS="Pending",
               FILENAME="f", DATASET="d", CREATED="c", FINISHED="", COMMITTED="")
    row.update(over)
    return list(row.values())


def test_fresh_file_has_the_schema_with_default_rows_and_enforced_foreign_keys(db, reader):
    tables = [r[0] for r in reader.execute(
        "SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'")]
    assert tables == list(DB)
    assert reader.execute("SELECT * FROM role").fetchall() == [
        (1, "r0", "admin"), (2, "r1", "user"), (3, "r3", "guest")]
    assert reader.execute("SELECT * FROM auth").fetchall() == [(1, 1, "r"), (2, 2, "w"), (3, 3, "rw")]
    assert reader.execute("SELECT count(*) FROM user").fetchone() == (0,)
    ddl = reader.execute("SELECT sql FROM sqlite_master WHERE name='role'").fetchone()[0]
    assert ddl == ("CREATE TABLE role(\n" + " " * 20 + "ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n"
                   + " " * 20 + "RID TEXT NOT NULL UNIQUE,ROLE TEXT NOT NULL UNIQUE)")
    with pytest.raises(RuntimeError, match="^SQL: FOREIGN KEY constraint failed$"):
        db.execute("INSERT INTO uinr (UID, RID) VALUES (?, ?)", ["nobody", "r0"])


def test_the_database_files_are_readable_by_their_owner_only(tmp_path, db, reader):
    db.insert(task_row(1))
    reader.execute("SELECT count(*) FROM task").fetchone()  # the reader's side of the log too
    files = sorted(tmp_path.glob("checkpoint.db*"))
    assert [file.name for file in files] == ["checkpoint.db", "checkpoint.db-shm", "checkpoint.db-wal"]
    assert {oct(file.stat().st_mode & 0o777) for file in files} == {"0o600"}


def test_second_start_creates_nothing_and_keeps_added_columns(tmp_path, db, reader):
    db.alter("NOTE")
    db.insert(task_row(7))
    again = DataBase(str(tmp_path), database="localhost")
    assert reader.execute("SELECT count(*) FROM role").fetchone() == (3,)
    # The column added in the earlier run is known to the new one.
    again.replace(1, ["note"], ["kept"])
    assert again.select(["NOTE"], ["7"], fuzzy=False) == [("kept",)]


@pytest.mark.parametrize("address", ["127.0.0.1", "::1", "localhost", "not an address"])
def test_loopback_and_non_addresses_use_the_local_file(tmp_path, address):
    db = DataBase(tmp_path, address)
    assert isinstance(db.sqlsrv, ledger.Connection)
    assert db.sqlsrv.path == str(tmp_path / "checkpoint.db")


def test_quotes_and_injection_are_stored_as_given(db, reader):
    for tid, user in enumerate([INJECTION, "o'brien", 'say "hi"']):
        db.insert(task_row(tid, USER=user))
    assert db.select(["USER"], ["'"], ["USER"]) == [(INJECTION,), ("o'brien",)]
    assert db.select(["TID"], [INJECTION], ["user"], fuzzy=False) == [(0,)]
    db.replace(2, ["STATUS"], [INJECTION])
    assert reader.execute("SELECT ID, STATUS FROM task").fetchall() == [
        (1, "Pending"), (2, INJECTION), (3, "Pending")]
    assert reader.execute("SELECT count(*) FROM user").fetchone() == (0,)


@pytest.mark.parametrize("call", [
    lambda db: db.select(["TID"], table="task; DROP TABLE user"),
    lambda db: db.select(["TID", "NAME FROM task; --"]),
    lambda db: db.select(["*"], ["1"], ["TID = 1 OR 1"]),
    lambda db: db.select(["PASSWORD"]),                       # a column of another table
    lambda db: db.replace(1, ["STATUS='x' --"], ["y"]),
    lambda db: db.replace(1, ["STATUS"], ["y"], "sqlite_master"),
    lambda db: db.delete(1, "user WHERE 1"),
    lambda db: db.alter("NOPE", operation="DROP"),
    lambda db: db.alter("A B", operation="ADD"),
    lambda db: db.alter("X", table="nope"),
], ids=["table", "target", "column", "foreign-column", "set", "system-table", "delete", "drop",
        "add", "alter-table"])
def test_names_outside_the_schema_are_refused_before_any_statement(db, reader, call):
    db.insert(task_row(1))
    with pytest.raises(RuntimeError, match="^SQL: (no such|invalid)"):
        call(db)
    assert reader.execute("SELECT TID, STATUS FROM task").fetchall() == [(1, "Pending")]
    assert len(reader.execute("SELECT * FROM user").description) == 8


def test_select_keeps_like_semantics_order_limit_and_offset(db):
    for tid, name in enumerate(["alpha", "Al", "beta", "a_l", "gal"]):
        db.insert(task_row(tid, NAME=name))
    assert db.select(["NAME"], ["al"], ["name"], table="TASK") == [
        ("alpha",), ("Al",), ("gal",)]
    # Exact under LIKE rules: case is ignored and "_" still matches one character.
    assert db.select(["NAME"], ["al"], ["NAME"], fuzzy=False) == [("Al",)]
    assert db.select(["NAME"], ["a_l"], ["NAME"], fuzzy=0) == [("a_l",)]
    assert db.select(["TID", "name"], limit=2, offset=1, reverse=True) == [(3, "a_l"), (2, "beta")]
    assert db.select(["TID"], ["a", "b"], ["NAME", "NAME"]) == [(2,)]
    assert db.select(["TID"], limit=2.9) == [(0,), (1,)]
    with pytest.raises(RuntimeError, match="^SQL: near"):
        db.select(["TID"], [], [])


def test_insert_and_replace_send_texts_and_pair_by_position(db, reader):
    db.insert([1, "a"], "role")
    assert reader.execute("SELECT RID, ROLE FROM role WHERE ID = 4").fetchone() == ("1", "a")
    with pytest.raises(AssertionError, match=r"^Length of values\(1\) and columns\(2\) must be equal!$"):
        db.insert([1], "role")
    with pytest.raises(KeyError):
        db.insert([1, "a"], "sqlite_master")
    db.insert(task_row(5))
    assert db.replace(1, ["STATUS", "FINISHED"], ["Finished"]) is None
    assert reader.execute("SELECT STATUS, FINISHED FROM task").fetchone() == ("Finished", "")
    with pytest.raises(RuntimeError, match="^SQL: UNIQUE constraint failed: task.TID$"):
        db.insert(task_row(5))


def test_alter_adds_drops_and_checks_its_words(db, reader):
    assert db.alter("X", "integer", "add") == "Column[X] in Table[task] added successfully!"
    db.insert(task_row(1))
    assert reader.execute("SELECT X FROM task").fetchone() == ("sha",)
    assert db.alter("x", operation="drop") == "Column[x] in Table[task] dropped successfully!"
    assert "X" not in [c[1] for c in reader.execute("PRAGMA table_info(task)")]
    with pytest.raises(RuntimeError, match="^SQL: no such column"):
        db.select(["X"])
    for kwargs in [dict(operation="RENAME"), dict(types="TEXT; DROP TABLE task")]:
        with pytest.raises(ValueError):
            db.alter("Y", **kwargs)
    assert "Y" not in [c[1] for c in reader.execute("PRAGMA table_info(task)")]


def test_delete_and_create(db, reader):
    db.insert(task_row(1))
    assert db.delete(1, "task") == "Record[1] from Table[task] deleted successfully!"
    assert reader.execute("SELECT count(*) FROM task").fetchone() == (0,)
    with pytest.raises(ValueError, match="three parts"):
        db.create("extra", [("A", "TEXT", "NOT NULL"), ("B", "TEXT")])
    assert db.create("extra", [("A", "TEXT", "NOT NULL")]) is None
    assert [c[1] for c in reader.execute("PRAGMA table_info(extra)")] == ["ID", "A"]
    assert db.select(["a"], column=["A"], table="extra") == []


def test_execute_binds_parameters_and_reports_failures(db):
    assert db.execute("SELECT ?, ?, ?, ?, ?", [None, 2**63 - 1, 0.5, "t'x", b"\0b"]) == [
        (None, 2**63 - 1, 0.5, "t'x", b"\0b")]
    assert db.execute("SELECT ? + ?", (1, True)) == [(2,)]
    for sql, params, message in [
        ("SELECT 1; DROP TABLE user", [], "You can only execute one statement at a time."),
        ("SELECT ?", [], "Incorrect number of bindings supplied"),
        ("SELECT ?", [[1]], "Error binding parameter 1: type 'list' is not supported"),
        ("SELECT ?", [2**64], "Python int too large"),
        ("SELEC 1", [], 'near "SELEC": syntax error'),
    ]:
        with pytest.raises(RuntimeError, match="^SQL: " + message[:20].replace("?", r"\?")):
            db.execute(sql, params)
    assert db.select(["ROLE"], ["r0"], ["RID"], "role") == [("admin",)]


def test_a_home_that_does_not_exist_is_a_database_failure(tmp_path):
    with pytest.raises(RuntimeError, match="^SQL: unable to open database file: .*missing"):
        DataBase(tmp_path / "missing")


def test_arguments_of_the_wrong_kind_are_type_errors(tmp_path, db):
    with pytest.raises(TypeError, match="Argument 'database' has incorrect type"):
        DataBase(tmp_path, 1)
    with pytest.raises(TypeError, match="Argument 'target' has incorrect type"):
        db.select("TID")
    with pytest.raises(TypeError, match="Argument 'table' has incorrect type"):
        db.insert([], None)


def test_command_signatures_show_their_annotations(db):
    assert str(inspect.signature(db.insert)) == "(values: 'list' = ['tid'], table: 'str' = 'task')"
    assert str(inspect.signature(db.alter)) == (
        "(column: 'str', types: \"Literal['TEXT', 'INTEGER', 'REAL']\" = 'TEXT', "
        "operation: 'str' = 'ADD', table: 'str' = 'task')")
    assert DataBase.select.__doc__.startswith("Aquire data from the database\n\n        Args:")


def test_threads_share_the_connection_without_losing_rows(db, reader):
    def work(k):
        for i in range(100):
            db.insert(task_row(k * 1000 + i))
            assert db.select(["TID"], [str(k * 1000 + i)], fuzzy=False) == [(k * 1000 + i,)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert reader.execute("SELECT count(*) FROM task").fetchone() == (800,)


def test_start_up_log_names_the_reason_for_local_mode_and_each_created_table(tmp_path):
    # In a child process: the log setup is process-wide.
    script = (
        "import sys, kybo\n"
        "kybo.ilog(name='ZentoServer', logdir=sys.argv[1] + '/log', level=10, when='H', count=100)\n"
        "from orvane.bases.ledger import DataBase\n"
        "DataBase(sys.argv[1], '::1'); DataBase(sys.argv[1], 'db.example')\n"
    )
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], check=True)
    lines = [line.split("] ", 4)[-1] for (log,) in [list((tmp_path / "log").iterdir())]
             for line in log.read_text().splitlines()]
    assert lines == (["Local database will be used, loopback address"]
                     + [f"Table {t} created successfully!" for t in DB]
                     + ["Local database will be used, "
                        "'db.example' does not appear to be an IPv4 or IPv6 address"])
