"""Search latency of the record index at 10^4 and 10^5 task rows, on the home's SQLite file and
on a PostgreSQL server started for the run (Debian's postgresql package, in a temporary
directory on a free loopback port).

by tid: DataBase.select of one task by its id (exact pattern), as track, getid and save do;
the baseline is the same LIKE without the index (the statement used before).
by name + time: the first page of 50 of one experiment's tasks in a time range, newest first.
Each figure: p50 and p95 over 200 lookups of random rows; the ratio is baseline / ours."""
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from orvane.bases.ledger import DB, DataBase  # noqa: E402
from postgres import Postgres  # noqa: E402

from zento.server.migrations import migrate  # noqa: E402

SIZES = (10_000, 100_000)
LOOKUPS = 200
CHUNK = 10_000
COLUMNS = ["ID"] + [c[0] for c in DB["task"]["column"]]
EXPERIMENTS = ("rabi", "ramsey", "t1", "t2star", "spectroscopy")
BY_NAME = ("SELECT TID, STATUS, CREATED FROM task WHERE NAME = ? AND CREATED >= ? AND CREATED < ? "
           "ORDER BY CREATED DESC LIMIT 50")


def row(tid):
    day, second = divmod(tid, 1000)
    return [tid, tid, EXPERIMENTS[tid % 5], "user", 1, "sys", "Finished", f"dat/{tid // 1000}.hdf5",
            f"/{tid}", f"2026-{1 + day // 28 % 12:02d}-{1 + day % 28:02d} 13:{second // 60 % 60:02d}:{second % 60:02d}.000",
            "", "0123abcd"]


def fill(db, rows):
    for start in range(1, rows + 1, CHUNK):
        db.load("task", COLUMNS, [row(t) for t in range(start, min(start + CHUNK, rows + 1))])


def timed(call, args):
    times = []
    for a in args:
        t0 = time.perf_counter()
        call(a)
        times.append(time.perf_counter() - t0)
    times.sort()
    return statistics.median(times) * 1e3, times[int(len(times) * 0.95)] * 1e3


def measure(label, db, rows):
    rng = random.Random(1)
    tids = [rng.randint(1, rows) for _ in range(LOOKUPS)]
    ours = timed(lambda t: db.select(["*"], [str(t)], fuzzy=False), tids)
    before = timed(lambda t: db.execute("SELECT * FROM task WHERE TID LIKE ? ORDER BY ID LIMIT 10", [str(t)]), tids)
    ranges = [(EXPERIMENTS[t % 5], row(t)[9][:10], row(t + 5000)[9][:10]) for t in tids]
    search = timed(lambda r: db.execute(BY_NAME, list(r)), ranges)
    print(f"{label:10} {rows:>7}  by tid p50 {ours[0]:7.3f} ms p95 {ours[1]:7.3f} ms "
          f"(LIKE p95 {before[1]:8.3f} ms, ratio {before[1] / ours[1]:6.1f})   "
          f"by name + time p50 {search[0]:7.3f} ms p95 {search[1]:7.3f} ms")


def main():
    server = Postgres().start()
    try:
        for rows in SIZES:
            with tempfile.TemporaryDirectory() as home:
                for label, db in (("sqlite", DataBase(home)), ("postgresql", DataBase(home, server.new_database()))):
                    migrate(db)
                    fill(db, rows)
                    db.execute("ANALYZE", [])
                    measure(label, db, rows)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
