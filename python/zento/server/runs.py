"""The runs of routines, in the server's own table of checkpoint.db: what each run was asked to do,
the tasks it submitted so far, and how it ended. A run left Running by a stop goes on after the
next start.

    routine_run(RUN        INTEGER PRIMARY KEY
                SYSTEM, ROUTINE, USER TEXT     whose routine, run as whom
                SCHEDULE   TEXT                the schedule that started it, '' for a client
                PRIORITY   INTEGER             of its tasks
                STEPS      TEXT                JSON of the task bodies, as the routine was then
                TIDS       TEXT                JSON of the tasks submitted, one per step so far
                STATE      TEXT                Running, Finished or Stopped
                REASON     TEXT                why it stopped
                STARTED, UPDATED TEXT          time stamps)"""
import threading

import kybo
from orvane.bases import timestamp

TABLE = """CREATE TABLE IF NOT EXISTS routine_run (
    RUN INTEGER PRIMARY KEY AUTOINCREMENT, SYSTEM TEXT NOT NULL, ROUTINE TEXT NOT NULL, USER TEXT NOT NULL,
    SCHEDULE TEXT NOT NULL, PRIORITY INTEGER NOT NULL, STEPS TEXT NOT NULL, TIDS TEXT NOT NULL,
    STATE TEXT NOT NULL, REASON TEXT NOT NULL DEFAULT '', STARTED TEXT NOT NULL, UPDATED TEXT NOT NULL)"""
COLUMNS = ("run", "system", "routine", "user", "schedule", "priority", "steps", "tids", "state", "reason",
           "started", "updated")


class Runs:
    def __init__(self, db):
        self.db = db
        self.db.execute(TABLE, [])
        self._lock = threading.Lock()   # each run reads back its own id

    def start(self, system, routine, user, schedule, priority, steps):
        """Records a new run, Running and without tasks yet; answers its id."""
        now = timestamp()
        with self._lock:
            self.db.execute("INSERT INTO routine_run (SYSTEM, ROUTINE, USER, SCHEDULE, PRIORITY, STEPS, TIDS, STATE, "
                            "STARTED, UPDATED) VALUES (?, ?, ?, ?, ?, ?, '[]', 'Running', ?, ?)",
                            [system, routine, user, schedule, priority, kybo.dumps(steps), now, now])
            return self.db.execute("SELECT MAX(RUN) FROM routine_run", [])[0][0]

    def submitted(self, run, tids):
        self.db.execute("UPDATE routine_run SET TIDS = ?, UPDATED = ? WHERE RUN = ?",
                        [kybo.dumps(tids), timestamp(), run])

    def end(self, run, state, reason=""):
        self.db.execute("UPDATE routine_run SET STATE = ?, REASON = ?, UPDATED = ? WHERE RUN = ?",
                        [state, reason, timestamp(), run])

    def running(self):
        return self._select("STATE = 'Running'", [])

    def get(self, run):
        found = self._select("RUN = ?", [run])
        return found[0] if found else None

    def recent(self, system, limit, routine="", schedule=""):
        """The newest `limit` runs of the system (of a routine, of a schedule), oldest first."""
        rows = self._select("SYSTEM = ? AND (? = '' OR ROUTINE = ?) AND (? = '' OR SCHEDULE = ?) "
                            "ORDER BY RUN DESC LIMIT ?", [system, routine, routine, schedule, schedule, limit])
        return rows[::-1]

    def _select(self, where, params):
        rows = self.db.execute(f"SELECT {', '.join(COLUMNS)} FROM routine_run WHERE {where}", params)
        return [_run(row) for row in rows]


def _run(row):
    run = dict(zip(COLUMNS, row))
    run["steps"], run["tids"] = kybo.loads(run["steps"]), kybo.loads(run["tids"])
    return run
