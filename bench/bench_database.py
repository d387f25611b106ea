"""DataBase.insert and DataBase.select against the same statements run through the sqlite3 module
with one commit per statement, on files with the same schema and settings (write-ahead log,
synchronous=NORMAL; the sqlite3 connection is set up to match, so both pay the same per commit).

insert: 10,000 task rows, one statement each. select: 10,000 single-row lookups of recent tasks
by task id (newest first, exact pattern, limit 1), as progress and status queries do.

"execute 100k": the call overhead alone, with a statement that reads no table.

A last line shows what the file settings give: 100 inserts against sqlite3 on a file with its
default rollback journal and full sync, which waits for the disk on every commit."""
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

from orvane.bases.ledger import DB, DataBase

REPEAT = 5
ROWS = 10_000
RECENT = 100
COLUMNS = [c[0] for c in DB["task"]["column"]]
INSERT = "INSERT INTO task ({}) VALUES ({})".format(",".join(COLUMNS), ",".join("?" * len(COLUMNS)))
DB_TASK = "CREATE TABLE task (ID INTEGER PRIMARY KEY AUTOINCREMENT, {})".format(
    ",".join(" ".join(c) for c in DB["task"]["column"]))
SELECT = "SELECT TID,NAME,STATUS FROM task WHERE TID LIKE ? ORDER BY ID DESC LIMIT ? OFFSET ?"


def row(tid):
    return [tid, f"task{tid}", "user", 1, "sys", "Finished", f"dat/{tid // 1000}.hdf5",
            f"/{tid}", "2026-12-12 13:00:00.000", "2026-12-12 13:00:01.000", "0123abcd"]


def lookups():
    return [ROWS - 1 - (i * 37) % RECENT for i in range(ROWS)]


def ours(home):
    db = DataBase(home)
    start = time.perf_counter()
    for tid in range(ROWS):
        db.insert(row(tid))
    middle = time.perf_counter()
    for tid in lookups():
        assert len(db.select(["TID", "NAME", "STATUS"], [str(tid)], ["TID"], limit=1,
                             reverse=True, fuzzy=False)) == 1
    return middle - start, time.perf_counter() - middle


def baseline(home):
    DataBase(home)  # the same schema and file settings
    con = sqlite3.connect(Path(home) / "checkpoint.db", check_same_thread=False)
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("PRAGMA foreign_keys=ON")
    start = time.perf_counter()
    for tid in range(ROWS):
        con.execute(INSERT, [str(v) for v in row(tid)])
        con.commit()
    middle = time.perf_counter()
    for tid in lookups():
        assert len(con.execute(SELECT, (str(tid), 1, 0)).fetchall()) == 1
        con.commit()
    end = time.perf_counter()
    con.close()
    return middle - start, end - middle


def default_settings(home, count):
    con = sqlite3.connect(Path(home) / "plain.db")
    con.execute(DB_TASK)
    start = time.perf_counter()
    for tid in range(count):
        con.execute(INSERT, [str(v) for v in row(tid)])
        con.commit()
    end = time.perf_counter()
    con.close()
    return end - start, 0.0


def ours_inserts(home, count):
    db = DataBase(home)
    start = time.perf_counter()
    for tid in range(count):
        db.insert(row(tid))
    return time.perf_counter() - start, 0.0


def median_times(ours_fn, base_fn, repeat=REPEAT):
    """Medians of (first phase, second phase) for each side; the sides alternate per run so a
    change in the machine's load falls on both."""
    runs = {ours_fn: [], base_fn: []}
    for _ in range(repeat):
        for fn, out in runs.items():
            with tempfile.TemporaryDirectory() as home:
                out.append(fn(home))
    return [[statistics.median(r[i] for r in out) for i in range(2)] for out in runs.values()]


def overhead_ours(home):
    db = DataBase(home)
    start = time.perf_counter()
    for _ in range(100_000):
        db.execute("SELECT ?", [1])
    return time.perf_counter() - start, 0.0


def overhead_baseline(home):
    con = sqlite3.connect(Path(home) / "plain.db")
    start = time.perf_counter()
    for _ in range(100_000):
        con.execute("SELECT ?", [1]).fetchall()
        con.commit()
    return time.perf_counter() - start, 0.0


def report(name, x, y):
    print(f"{name}: ours {x * 1e3:.1f} ms, baseline {y * 1e3:.1f} ms, ratio {y / x:.2f}")


def main():
    mine, base = median_times(ours, baseline)
    for name, x, y in zip(["insert 10k", "select 10k"], mine, base):
        report(name, x, y)
    x, y = median_times(overhead_ours, overhead_baseline)
    report("execute 100k", x[0], y[0])
    few = 100
    x, y = median_times(lambda home: ours_inserts(home, few),
                        lambda home: default_settings(home, few), 3)
    report(f"insert {few}, sqlite3 default journal", x[0], y[0])


if __name__ == "__main__":
    main()
