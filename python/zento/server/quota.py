"""What one user may ask of the server: tasks submitted per minute, and bytes kept by that user's
tasks (bodies, reasons, results and data, as the journal counts them). A submission past either is
refused with the limit's name before anything is stored, so that one user can neither flood the
server nor fill its disk."""
import threading
import time
from collections import deque

MINUTE = 60.0


class Quota:
    def __init__(self, journal, per_minute, stored):
        self.journal, self.per_minute, self.stored = journal, per_minute, stored
        self._recent = {}   # user -> monotonic times of the submissions of the last minute
        self._lock = threading.Lock()

    def admit(self, user, size):
        """Counts a submission of `size` bytes by the user, or raises PermissionError saying which
        limit it would pass."""
        now = time.monotonic()
        with self._lock:
            recent = self._recent.setdefault(user, deque())
            while recent and now - recent[0] >= MINUTE:
                recent.popleft()
            if len(recent) >= self.per_minute:
                raise PermissionError(f"{user} submitted {len(recent)} tasks in the last minute, the most one may "
                                      f"(limits.submits_per_minute); the next in {MINUTE - (now - recent[0]):.0f} s")
            kept = self.journal.stored(user)
            if kept + size > self.stored:
                raise PermissionError(f"{user}'s tasks keep {_mib(kept)}; this one would pass the {_mib(self.stored)} "
                                      f"one user may keep (limits.stored_mib)")
            recent.append(now)
            # users who stopped submitting take no room
            for idle in [name for name, times in self._recent.items() if times and now - times[-1] >= MINUTE]:
                del self._recent[idle]


def _mib(size):
    return f"{size / (1 << 20):.1f} MiB"
