"""Routines: named lists of experiments of a system, stored in the server's own table of
checkpoint.db. Each step is a task body, checked when the routine is saved as a submitted task is.

    routine(SYSTEM, NAME   TEXT     the routine's name, one per system
            STEPS          TEXT     JSON list of task bodies, run in order
            OWNER          TEXT     who saved it
            CREATED        TEXT     time stamp)"""
import threading

import kybo
from orvane.bases import timestamp

from zento.checks import plain_name

TABLE = """CREATE TABLE IF NOT EXISTS routine (
    SYSTEM TEXT NOT NULL, NAME TEXT NOT NULL, STEPS TEXT NOT NULL, OWNER TEXT NOT NULL,
    CREATED TEXT NOT NULL, PRIMARY KEY (SYSTEM, NAME))"""
MAX_STEPS = 32
MAX_ROUTINES = 1000   # of one system


class Routines:
    def __init__(self, db, check_step):
        """check_step(body): refuses a task body the server would not run (ValueError)."""
        self.db = db
        self.db.execute(TABLE, [])
        self._check_step = check_step
        self._lock = threading.Lock()   # a name is taken once, however many save it at once

    def add(self, system, name, steps, owner, replace=False):
        """Saves the routine; a routine of that name is kept unless `replace`."""
        plain_name("routine name", name)
        if not isinstance(steps, list) or not 1 <= len(steps) <= MAX_STEPS:
            raise ValueError(f"a routine must list 1 to {MAX_STEPS} steps, got {_count(steps)}")
        for index, body in enumerate(steps, start=1):
            try:
                self._check_step(body)
            except ValueError as error:
                raise ValueError(f"routine {name} step {index}: {error}") from None
        with self._lock:
            exists = self.get(system, name) is not None
            if exists and not replace:
                raise ValueError(f"routine {name!r} exists; remove it first, or replace it")
            if not exists and self.count(system) >= MAX_ROUTINES:
                raise ValueError(f"system {system} has {MAX_ROUTINES} routines, the most it may have")
            self.db.execute("INSERT OR REPLACE INTO routine (SYSTEM, NAME, STEPS, OWNER, CREATED) "
                            "VALUES (?, ?, ?, ?, ?)", [system, name, kybo.dumps(steps), owner, timestamp()])
        return f"routine {name} saved: {', '.join(step['experiment'] for step in steps)}"

    def get(self, system, name):
        """The routine as a dict (name, steps, owner, created), or None."""
        rows = self.db.execute("SELECT NAME, STEPS, OWNER, CREATED FROM routine WHERE SYSTEM = ? AND NAME = ?",
                               [system, name])
        return _routine(rows[0]) if rows else None

    def require(self, system, name):
        found = self.get(system, name)
        if found is None:
            raise LookupError(f"no routine {name!r} on system {system}")
        return found

    def list(self, system):
        rows = self.db.execute("SELECT NAME, STEPS, OWNER, CREATED FROM routine WHERE SYSTEM = ? ORDER BY NAME",
                               [system])
        return [_routine(row) for row in rows]

    def count(self, system):
        return self.db.execute("SELECT COUNT(*) FROM routine WHERE SYSTEM = ?", [system])[0][0]

    def remove(self, system, name):
        self.require(system, name)
        self.db.execute("DELETE FROM routine WHERE SYSTEM = ? AND NAME = ?", [system, name])
        return f"routine {name} removed"


def _routine(row):
    name, steps, owner, created = row
    return {"name": name, "steps": kybo.loads(steps), "owner": owner, "created": created}


def _count(steps):
    return len(steps) if isinstance(steps, list) else type(steps).__name__
