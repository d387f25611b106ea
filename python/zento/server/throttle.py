"""How fast passwords may be guessed. A name (any spelling, with or without an account: the two
must not look different) may fail FREE times; from then on its password is checked at most once
per delay, which doubles with each further failure up to MOST_DELAY, and attempts in between are
refused without a check. A host that fails one name HOST_FAILURES times is refused that name for
LOCKOUT, while the name's owner elsewhere only waits out the delay; a host that fails FLOOD times
within FLOOD_WINDOW, whatever the names, is refused every password for FLOOD_LOCKOUT. A success
clears the name's record. Refusals are answered at once: waiting holds no connection. Session
tokens are not throttled: they cannot be guessed."""
import math
import threading
import time
from collections import OrderedDict, deque

FREE = 5
FIRST_DELAY = 1.0
MOST_DELAY = 60.0
HOST_FAILURES = 10
FLOOD, FLOOD_WINDOW, FLOOD_LOCKOUT = 30, 60.0, 300.0
LOCKOUT = 900.0
FORGET = 3600.0   # s after its last failure a record is dropped
KEPT = 10_000     # records of each kind at most: the oldest go first


class Throttle:
    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._names = OrderedDict()    # name -> [failures, not before, last failure]
        self._pairs = OrderedDict()    # (name, host) -> [failures, locked until, last failure]
        self._hosts = OrderedDict()    # host -> [deque of failure times, locked until, last failure]

    def admit(self, name, host):
        """Reserves the check of a login of `name` from `host`; PermissionError saying for how long
        when it must wait (a client sees the builtin kind)."""
        name, now = name.lower(), self._clock()
        with self._lock:
            self._forget(now)
            flood = self._hosts.get(host)
            if flood and flood[1] > now:
                raise PermissionError(f"too many failed logins from your address: try again in {wait(flood[1], now)} s")
            pair = self._pairs.get((name, host))
            if pair and pair[1] > now:
                raise PermissionError(f"too many failed logins for this name from your address: try again in "
                                f"{wait(pair[1], now)} s")
            record = self._names.get(name)
            if record and record[1] > now:
                raise PermissionError(f"too many failed logins for this name: try again in {wait(record[1], now)} s")
            if record and record[0] >= FREE:
                record[1] = now + delay(record[0])   # one check at a time while it is spaced out

    def failed(self, name, host):
        name, now = name.lower(), self._clock()
        with self._lock:
            record = touched(self._names, name, [0, 0.0, now])
            record[0] += 1
            record[1], record[2] = (now + delay(record[0]) if record[0] >= FREE else 0.0), now
            pair = touched(self._pairs, (name, host), [0, 0.0, now])
            pair[0] += 1
            pair[2] = now
            if pair[0] >= HOST_FAILURES:
                pair[1] = now + LOCKOUT
            flood = touched(self._hosts, host, [deque(), 0.0, now])
            flood[0].append(now)
            flood[2] = now
            while flood[0] and flood[0][0] < now - FLOOD_WINDOW:
                flood[0].popleft()
            if len(flood[0]) >= FLOOD:
                flood[1] = now + FLOOD_LOCKOUT

    def succeeded(self, name, host):
        name = name.lower()
        with self._lock:
            self._names.pop(name, None)
            self._pairs.pop((name, host), None)

    def _forget(self, now):
        for table in (self._names, self._pairs, self._hosts):
            while table and (len(table) > KEPT or next(iter(table.values()))[2] < now - FORGET):
                table.popitem(last=False)


def delay(failures):
    """Seconds until the next check of a name that failed `failures` times (at least FREE)."""
    return min(FIRST_DELAY * 2 ** (failures - FREE), MOST_DELAY)


def wait(until, now):
    return max(1, math.ceil(until - now))


def touched(table, key, fresh):
    """The record of `key` (made from `fresh` if none), moved to the newest end."""
    record = table.pop(key, None) or fresh
    table[key] = record
    return record
