"""The task journal: one row per submitted task in the server's own table of checkpoint.db, written
before the task is queued and kept after it ends. It gives task ids that never repeat (across
restarts too), the tasks to queue again after a restart, and each task's end: its state, the
reason of a failure and the summary of its fit, and the bytes each task keeps, by which a user's
tasks are held to their share of the disk.

    journal(TID      INTEGER PRIMARY KEY   assigned by the server, increasing
            NAME, USER, SYSTEM TEXT        as the task's identity
            PRIORITY INTEGER
            BODY     TEXT                  the task body, JSON
            STATE    TEXT                  Pending, Running, Finished, Failed or Canceled
            REASON   TEXT                  why it failed or was canceled
            RESULT   TEXT                  JSON of the fitted values, registry updates, summary
            SUBMITTED, UPDATED TEXT        time stamps
            DATA     INTEGER               bytes of the task's data
            BYTES    INTEGER               bytes the task keeps: body, reason, result and data)"""
import re
import threading

import kybo
from orvane.bases import STATES, timestamp

OPEN = (STATES.PENDING, STATES.RUNNING)
TABLE = """CREATE TABLE IF NOT EXISTS journal (
    TID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, USER TEXT NOT NULL, PRIORITY INTEGER NOT NULL,
    SYSTEM TEXT NOT NULL, BODY TEXT NOT NULL, STATE TEXT NOT NULL, REASON TEXT NOT NULL DEFAULT '',
    RESULT TEXT NOT NULL DEFAULT '', SUBMITTED TEXT NOT NULL, UPDATED TEXT NOT NULL)"""
# what a task keeps, counted against its user's share of the disk
KEPT = "LENGTH(CAST(BODY AS BLOB)) + LENGTH(CAST(REASON AS BLOB)) + LENGTH(CAST(RESULT AS BLOB)) + DATA"
SIZES = ["ALTER TABLE journal ADD COLUMN DATA INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE journal ADD COLUMN BYTES INTEGER NOT NULL DEFAULT 0",
         f"UPDATE journal SET BYTES = {KEPT}",
         "CREATE INDEX IF NOT EXISTS journal_user ON journal (USER, BYTES)"]
ADD = ("INSERT INTO journal (TID, NAME, USER, PRIORITY, SYSTEM, BODY, STATE, SUBMITTED, UPDATED, BYTES) "
       "SELECT COALESCE(MAX(m), 0) + 1, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM "
       "(SELECT MAX(TID) AS m FROM journal UNION ALL SELECT MAX(TID) FROM task) AS ids RETURNING TID")
TAKEN = re.compile("UNIQUE constraint failed|duplicate key value", re.IGNORECASE)
ID_ATTEMPTS = 20
COLUMNS = ("tid", "name", "user", "priority", "system", "body", "state", "reason", "result",
           "submitted", "updated")
STORED = (*COLUMNS, "data", "bytes")   # with the sizes kept for the per-user limit


class Journal:
    def __init__(self, db):
        """The journal of `db`, whose table the server's migrations make."""
        self.db = db
        self._lock = threading.Lock()

    def add(self, name, user, priority, system, body):
        """Journals a new task as Pending; answers its id, above every id journaled or indexed.
        The id is taken and written in one statement; servers sharing one database may still
        take the same one at once, and the one whose insert the key refuses takes the next."""
        now = timestamp()
        text = kybo.dumps(body)
        params = [name, user, priority, system, text, STATES.PENDING, now, now, len(text.encode())]
        for attempt in range(ID_ATTEMPTS):
            try:
                with self._lock:
                    (tid,), = self.db.execute(ADD, params)
                return tid
            except RuntimeError as error:
                if attempt == ID_ATTEMPTS - 1 or not TAKEN.search(str(error)):
                    raise

    def discard(self, tid):
        """Forgets a task that was journaled but never queued."""
        self.db.execute("DELETE FROM journal WHERE TID = ? AND STATE = ?", [tid, STATES.PENDING])

    def mark(self, tid, state=None, reason=None, result=None, data=None, at=None):
        """Keeps what is given of a task's state, the reason it failed, its result and the bytes of
        its data, updated at the time stamp `at` (by default now)."""
        self.db.execute("UPDATE journal SET STATE = COALESCE(?, STATE), REASON = COALESCE(?, REASON), "
                        "RESULT = COALESCE(?, RESULT), DATA = COALESCE(?, DATA), UPDATED = ? WHERE TID = ?",
                        [state, reason, None if result is None else kybo.dumps(result), data, at or timestamp(), tid])
        if reason is not None or result is not None or data is not None:
            self.db.execute(f"UPDATE journal SET BYTES = {KEPT} WHERE TID = ?", [tid])

    def stored(self, user):
        """Bytes the user's tasks keep."""
        return self.db.execute("SELECT COALESCE(SUM(BYTES), 0) FROM journal WHERE USER = ?", [user])[0][0]

    def entry(self, tid):
        """The task's row as a dict (body and result decoded), or None."""
        rows = self.db.execute(f"SELECT {', '.join(COLUMNS)} FROM journal WHERE TID = ?", [tid])
        return _entry(rows[0]) if rows else None

    def open_count(self, user):
        """How many tasks of the user wait or run."""
        return self.db.execute("SELECT COUNT(*) FROM journal WHERE USER = ? AND STATE IN (?, ?)",
                               [user, *OPEN])[0][0]

    def recent(self, system, limit, open_only=False, tid=0):
        """The newest `limit` tasks of the system ("": of every system), oldest first, each with
        the commit its registry checkpoint made ("" for none); open_only: those waiting or running;
        tid: that task alone."""
        where = ["(? = '' OR SYSTEM = ?)", "(? = 0 OR TID = ?)"] + (["STATE IN (?, ?)"] if open_only else [])
        rows = self.db.execute(
            f"SELECT * FROM (SELECT {', '.join(COLUMNS)}, COALESCE((SELECT COMMITTED FROM task "
            f"WHERE task.TID = journal.TID ORDER BY ID DESC LIMIT 1), '') FROM journal "
            f"WHERE {' AND '.join(where)} ORDER BY TID DESC LIMIT ?) AS newest ORDER BY TID",
            [system, system, tid, tid, *(OPEN if open_only else ()), limit])
        return [{**_entry(row[:-1]), "commit": row[-1]} for row in rows]

    def unsettled(self):
        """The rows of tasks a crash cut off, oldest first: running, or failed or canceled while
        running (their index row does not say so yet; one canceled before it ran has no row)."""
        cut = (STATES.FAILED, STATES.CANCELED)
        rows = self.db.execute(
            f"SELECT {', '.join(COLUMNS)} FROM journal WHERE STATE = ? OR (STATE IN (?, ?) AND EXISTS "
            "(SELECT 1 FROM task WHERE task.TID = journal.TID AND task.STATUS NOT IN (?, ?))) ORDER BY TID",
            [STATES.RUNNING, *cut, *cut])
        return [_entry(row) for row in rows]

    def open_tasks(self, state):
        """The rows of tasks left in `state` ("Pending" or "Running"), oldest first."""
        rows = self.db.execute(f"SELECT {', '.join(COLUMNS)} FROM journal WHERE STATE = ? ORDER BY TID", [state])
        return [_entry(row) for row in rows]


def _entry(row):
    entry = dict(zip(COLUMNS, row))
    entry["body"] = kybo.loads(entry["body"])
    entry["result"] = kybo.loads(entry["result"]) if entry["result"] else None
    return entry
