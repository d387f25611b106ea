"""Search latency of the index of runs (the `search` command's statements, through RunIndex) at
10^4, 10^5 and 10^6 runs, on the home's SQLite file and on a PostgreSQL server started for the run
(Debian's postgresql package, in a temporary directory on a free loopback port).

Each run: one of 5 experiments on one of 20 qubits of one of 4 systems, ended a minute apart,
with two fitted values (the experiment's quantity and chi2) and a registry value written. The
rows go in by chunks of CHUNK, each one transaction. Each query answers the first page of 50,
newest first; each figure is p50 and p95 over LOOKUPS searches with random arguments.

    experiment + qubit + week    one experiment on one qubit over a week
    ... in a system              the same, kept to one system (what a user sees)
    quantity in 1% of its range  a fitted value between bounds holding about 1 in 100 of them
    ... in 0.01%, in 50%         (a narrow range is the slowest: the page fills last, if at all)
    newest                       no filter (an administrator's first look)

usage: python bench/bench_runs.py [largest size, default 1000000] [sqlite|postgresql|both]"""
import random
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from orvane.bases.ledger import DataBase  # noqa: E402
from postgres import Postgres  # noqa: E402

from zento.server.migrations import migrate  # noqa: E402
from zento.server.run_index import RUN_COLUMNS, VALUE_COLUMNS, RunIndex  # noqa: E402

SIZES = (10_000, 100_000, 1_000_000)
LOOKUPS = 200
CHUNK = 100_000
EXPERIMENTS = (("rabi", "pi_amp", 0.5), ("ramsey", "T2star", 20e-6), ("t1", "T1", 30e-6),
               ("spectroscopy", "frequency", 5e9), ("echo", "T2", 40e-6))
QUBITS = [f"Q{n}" for n in range(20)]
SYSTEMS = ("fridge-a", "fridge-b", "fridge-c", "fridge-d")
START = datetime(2026, 1, 1)


def ended(n):
    return (START + timedelta(minutes=n)).strftime("%Y-%m-%d %H:%M:%S.000")


def value(n):
    """The run's fitted value: the experiment's typical one, spread uniformly by ±50%."""
    return EXPERIMENTS[n % 5][2] * (0.5 + random.Random(n).random())


def runs(first, last):
    return [[n, QUBITS[n // 5 % 20], EXPERIMENTS[n % 5][0], f"user{n % 7}", SYSTEMS[n // 100 % 4], "Finished",
             ended(n), ended(n)] for n in range(first, last)]


def values(first, last):
    rows = []
    for run in runs(first, last):
        n, qubit = run[0], run[1]
        quantity = EXPERIMENTS[n % 5][1]
        rows += [[*run, "fit", quantity, value(n), value(n) * 1e-2], [*run, "fit", "chi2", 1.0, None],
                 [*run, "registry", f"{qubit}.setting.{quantity}", value(n), None]]
    return rows


def fill(db, first, last):
    for start in range(first, last, CHUNK):
        end = min(start + CHUNK, last)
        db.load("run_value", list(VALUE_COLUMNS[1:]), values(start, end))
        db.load("run", list(RUN_COLUMNS[1:]), runs(start, end))


def timed(search, arguments):
    times = []
    for given in arguments:
        began = time.perf_counter()
        search(**given)
        times.append(time.perf_counter() - began)
    times.sort()
    return statistics.median(times) * 1e3, times[int(len(times) * 0.95)] * 1e3


def queries(rows):
    rng = random.Random(1)
    week = 7 * 24 * 60

    def by_experiment():
        n = rng.randrange(rows)
        first = max(0, n - week)
        return {"experiment": EXPERIMENTS[n % 5][0], "qubit": QUBITS[n // 5 % 20], "since": ended(first)[:16],
                "until": ended(first + week)[:16]}

    def in_system():
        return {**by_experiment(), "system": SYSTEMS[rng.randrange(4)]}

    def in_range(share):
        def made():
            _, quantity, typical = EXPERIMENTS[rng.randrange(5)]
            low = typical * (0.5 + rng.random() * (1 - share))
            return {"quantity": quantity, "low": low, "high": low + typical * share}
        return made

    return {"experiment + qubit + week": by_experiment, "... in a system": in_system,
            "quantity in 0.01% of its range": in_range(0.0001), "quantity in 1% of its range": in_range(0.01),
            "quantity in 50% of its range": in_range(0.5),
            "newest": dict}


def measure(label, db, rows):
    index = RunIndex(db)
    for name, made in queries(rows).items():
        arguments = [made() for _ in range(LOOKUPS)]
        if name == "... in a system":   # a week of one qubit's experiment may hold none of a system's
            arguments = [given for given in arguments if index.search(**given)["runs"]]
        p50, p95 = timed(index.search, arguments)
        print(f"{label:10} {rows:>8}  {name:31} p50 {p50:8.3f} ms  p95 {p95:8.3f} ms", flush=True)


def bench(label, open_db, largest):
    with tempfile.TemporaryDirectory() as home:
        db = open_db(home)
        migrate(db)
        filled = 0
        for rows in (size for size in SIZES if size <= largest):
            began = time.perf_counter()
            fill(db, filled, rows)
            filled = rows
            db.execute("ANALYZE", [])
            print(f"{label:10} {rows:>8}  filled in {time.perf_counter() - began:.1f} s", flush=True)
            measure(label, db, rows)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else SIZES[-1]
    engines = sys.argv[2] if len(sys.argv) > 2 else "both"
    if engines in ("sqlite", "both"):
        bench("sqlite", DataBase, largest)
    if engines in ("postgresql", "both"):
        server = Postgres().start()
        try:
            bench("postgresql", lambda home: DataBase(home, server.new_database()), largest)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
