"""What `zento migrate` runs: the index, accounts, journal, session tokens and the index of runs of
a home's SQLite file copied into a PostgreSQL database, in chunks of one transaction each, every
row with its ID, then the rows of each table counted on both sides."""
from orvane.bases import DataBase
from orvane.bases.ledger import DB

from zento.server import journal, run_index, sessions
from zento.server.migrations import migrate

# in the order their references allow
TABLES = ("sysm", "user", "role", "auth", "uinr", "rina", "task", "journal", "session", "run", "run_value")
SERVER_TABLES = {"journal": journal.STORED, "session": sessions.COLUMNS, "run": run_index.RUN_COLUMNS,
                 "run_value": run_index.VALUE_COLUMNS}
DEFAULT_ROWS = ("role", "auth")  # the target made these with its defaults; the home's replace them
CHUNK = 10_000


class TransferError(RuntimeError):
    """A copy that cannot start, or whose counts differ."""


def columns(table):
    if table in SERVER_TABLES:
        return list(SERVER_TABLES[table])
    return ["ID"] + [name for name, _, _ in DB[table]["column"]]


def count(db, table):
    return db.execute(f"SELECT COUNT(*) FROM {table}", [])[0][0]


def transfer(home, url, say=print):
    """Copies the home's tables into the database at `url`; answers {table: rows}."""
    source = DataBase(home)
    migrate(source)
    target = DataBase(home, url)
    migrate(target)
    taken = [table for table in TABLES if table not in DEFAULT_ROWS and count(target, table)]
    if taken:
        raise TransferError(f"{target.sqlsrv.path} already holds rows of {', '.join(taken)}: "
                            "migrate into an empty database")
    counts = {}
    for table in TABLES:
        names = columns(table)
        key = names[0]
        if table in DEFAULT_ROWS:
            target.execute(f"DELETE FROM {table}", [])
        last = None
        while True:
            rows = source.execute(f"SELECT {', '.join(names)} FROM {table} "
                                  f"WHERE (? IS NULL OR {key} > ?) ORDER BY {key} LIMIT ?", [last, last, CHUNK])
            if not rows:
                break
            target.load(table, names, [list(row) for row in rows])
            last = rows[-1][0]
        counts[table] = (count(source, table), count(target, table))
        say(f"{table}: {counts[table][1]} of {counts[table][0]} rows")
    wrong = {table: pair for table, pair in counts.items() if pair[0] != pair[1]}
    if wrong:
        raise TransferError("counts differ after the copy: " +
                            ", ".join(f"{t} {a} in the home, {b} copied" for t, (a, b) in wrong.items()))
    return {table: pair[1] for table, pair in counts.items()}
