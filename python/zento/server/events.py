"""The server's event feed: what watchers of the queue need to follow it live (a task queued, its
state, each step recorded, the pipeline suspended or resumed), numbered in the order it happened.

A reader asks for the events after the last number it saw; the answer carries the feed's epoch,
new at every start of the server, so that numbers of a run before are never taken for this run's.
The feed keeps the newest KEPT events: a reader that fell further behind is told to reload. Every
event names its system, and a reader sees those of the systems it may."""
import secrets
import threading
import time
from collections import deque

KEPT = 5000          # events held for readers that fall behind
MAX_WAIT = 10.0      # s a reader may wait for an event
MAX_EVENTS = 500     # events of one answer


class Events:
    def __init__(self, kept=KEPT):
        self.epoch = secrets.token_hex(8)
        self._kept = deque(maxlen=kept)
        self._last = 0
        self._changed = threading.Condition()

    def publish(self, kind, system, **fields):
        """Numbers and keeps an event; wakes the readers waiting."""
        with self._changed:
            self._last += 1
            self._kept.append({"seq": self._last, "kind": kind, "system": system, "time": time.time(), **fields})
            self._changed.notify_all()

    def after(self, since, epoch, visible, wait=0.0):
        """{"epoch", "last", "gap", "events"}: the events numbered above `since` for which
        visible(event) holds, at most MAX_EVENTS, waiting up to `wait` seconds while there are none.
        "gap": `since` is of another epoch (none given: of this one), or events after it are no
        longer kept; the reader then reloads what it shows. "last": the number to go on from."""
        deadline = time.monotonic() + min(max(wait, 0.0), MAX_WAIT)
        with self._changed:
            while True:
                if (epoch and epoch != self.epoch) or not self._first() - 1 <= since <= self._last:
                    return {"epoch": self.epoch, "last": self._last, "gap": True, "events": []}
                found = [event for event in self._from(since) if visible(event)]
                left = deadline - time.monotonic()
                if found or left <= 0:
                    break
                since = self._last  # none of the newer ones is for this reader
                self._changed.wait(left)
            shown = found[:MAX_EVENTS]
            last = shown[-1]["seq"] if len(found) > MAX_EVENTS else self._last
        return {"epoch": self.epoch, "last": last, "gap": False, "events": shown}

    def _first(self):
        return self._kept[0]["seq"] if self._kept else self._last + 1

    def _from(self, since):
        # the kept events are numbered without holes: the one after `since` sits at a known place
        skip = since - self._first() + 1
        return [self._kept[index] for index in range(max(skip, 0), len(self._kept))]
