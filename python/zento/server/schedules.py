"""Schedules: a routine run every interval or at set times of day (zento.server.timing), as the
schedule's owner and with the priority it sets, kept in the server's own table of checkpoint.db.
Each schedule keeps the time it runs next: a server that was down when that time came runs it once
when it starts, then goes on from then.

    schedule(SYSTEM, NAME   TEXT      one name per system; the tasks it submits carry it
             ROUTINE        TEXT      the routine it runs
             OWNER          TEXT      whose tasks they are
             EVERY          REAL      s between runs (0: at set times)
             AT             TEXT      the times of day ("07:00,19:30"; '': every interval)
             PRIORITY       INTEGER   of its tasks
             PAUSED         INTEGER   1 while paused
             NEXT           REAL      epoch seconds of its next run
             CREATED        TEXT      time stamp)"""
import threading
import time

from orvane.bases import timestamp

from zento.checks import plain_name
from zento.server import timing

TABLE = """CREATE TABLE IF NOT EXISTS schedule (
    SYSTEM TEXT NOT NULL, NAME TEXT NOT NULL, ROUTINE TEXT NOT NULL, OWNER TEXT NOT NULL, EVERY REAL NOT NULL,
    AT TEXT NOT NULL, PRIORITY INTEGER NOT NULL, PAUSED INTEGER NOT NULL DEFAULT 0, NEXT REAL NOT NULL,
    CREATED TEXT NOT NULL, PRIMARY KEY (SYSTEM, NAME))"""
COLUMNS = ("system", "name", "routine", "owner", "every", "at", "priority", "paused", "next", "created")
MAX_SCHEDULES = 100   # of one system


class Schedules:
    def __init__(self, db):
        self.db = db
        self.db.execute(TABLE, [])
        self._lock = threading.Lock()   # a name is taken once

    def add(self, system, name, routine, owner, every="", at="", priority=10):
        """Schedules the routine every interval ("6h") or at times of day ("07:00"), one of the two."""
        plain_name("schedule name", name)
        if bool(every) == bool(at):
            raise ValueError("a schedule runs either every interval or at times of day: give one of every and at")
        seconds = timing.interval(every) if every else 0.0
        at = ",".join(f"{hour:02d}:{minute:02d}" for hour, minute in timing.times_of_day(at)) if at else ""
        with self._lock:
            if self.get(system, name) is not None:
                raise ValueError(f"schedule {name!r} exists; remove it first")
            if self.db.execute("SELECT COUNT(*) FROM schedule WHERE SYSTEM = ?", [system])[0][0] >= MAX_SCHEDULES:
                raise ValueError(f"system {system} has {MAX_SCHEDULES} schedules, the most it may have")
            self.db.execute("INSERT INTO schedule (SYSTEM, NAME, ROUTINE, OWNER, EVERY, AT, PRIORITY, NEXT, CREATED) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            [system, name, routine, owner, seconds, at, priority,
                             timing.following(seconds, at, time.time()), timestamp()])
        return f"schedule {name} runs routine {routine} {timing.describe(seconds, at)}"

    def get(self, system, name):
        found = self._select("SYSTEM = ? AND NAME = ?", [system, name])
        return found[0] if found else None

    def require(self, system, name):
        found = self.get(system, name)
        if found is None:
            raise LookupError(f"no schedule {name!r} on system {system}")
        return found

    def list(self, system):
        return self._select("SYSTEM = ? ORDER BY NAME", [system])

    def of_routine(self, system, routine):
        return self._select("SYSTEM = ? AND ROUTINE = ? ORDER BY NAME", [system, routine])

    def due(self, now):
        """The schedules not paused whose next run has come, soonest first."""
        return self._select("PAUSED = 0 AND NEXT <= ? ORDER BY NEXT", [now])

    def soonest(self):
        """Epoch seconds of the next run of any schedule not paused, or None."""
        return self.db.execute("SELECT MIN(NEXT) FROM schedule WHERE PAUSED = 0", [])[0][0]

    def fired(self, schedule, now):
        """The schedule ran at `now`: its next run follows from then."""
        self.db.execute("UPDATE schedule SET NEXT = ? WHERE SYSTEM = ? AND NAME = ?",
                        [timing.following(schedule["every"], schedule["at"], now), schedule["system"],
                         schedule["name"]])

    def pause(self, system, name, paused=True):
        """Pauses the schedule, or resumes it: it runs next when its timing says after now."""
        schedule = self.require(system, name)
        self.db.execute("UPDATE schedule SET PAUSED = ?, NEXT = ? WHERE SYSTEM = ? AND NAME = ?",
                        [int(paused), timing.following(schedule["every"], schedule["at"], time.time()), system, name])
        return f"schedule {name} {'paused' if paused else 'resumed'}"

    def remove(self, system, name):
        self.require(system, name)
        self.db.execute("DELETE FROM schedule WHERE SYSTEM = ? AND NAME = ?", [system, name])
        return f"schedule {name} removed"

    def _select(self, where, params):
        rows = self.db.execute(f"SELECT {', '.join(COLUMNS)} FROM schedule WHERE {where}", params)
        return [{**dict(zip(COLUMNS, row)), "paused": bool(row[COLUMNS.index("paused")])} for row in rows]
