"""The server's own tables and indexes, made and upgraded in order by versioned steps. The
database keeps the version it has reached outside these tables (SQLite's user_version, a version
table of its own in PostgreSQL); each step runs as one transaction together with its new version,
so a step is either whole or not there. A step, once released, is never changed: a new one follows."""
from orvane.bases.ledger import Connection

from zento.server.journal import SIZES, TABLE as JOURNAL
from zento.server.run_index import TABLES as RUN_INDEX
from zento.server.sessions import TABLE as SESSIONS

STEPS = (
    # 1: the task journal
    [JOURNAL],
    # 2: the searches of the record index and the journal by what people ask for
    ["CREATE INDEX IF NOT EXISTS task_name_created ON task (NAME, CREATED)",
     "CREATE INDEX IF NOT EXISTS task_system_created ON task (SYSTEM, CREATED)",
     "CREATE INDEX IF NOT EXISTS journal_user_state ON journal (USER, STATE)"],
    # 3: session tokens, kept hashed
    [SESSIONS],
    # 4: the bytes each task keeps, for the per-user limit
    SIZES,
    # 5: the ended tasks by what they found, to search runs
    RUN_INDEX,
)
LATEST = len(STEPS)


def migrate(db):
    """Brings the database to the latest version; answers the versions it went through. A
    database newer than this server is refused: its steps are unknown here."""
    if not isinstance(db.sqlsrv, Connection):
        return []  # a remote database is kept by its own server
    version = db.version
    if version > LATEST:
        raise RuntimeError(f"the database is at version {version}, newer than this server's {LATEST}")
    done = []
    for number in range(version + 1, LATEST + 1):
        db.upgrade(number, STEPS[number - 1])
        done.append(number)
    return done
