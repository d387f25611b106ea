"""When a schedule runs: every interval ("6h", "90m", "1h30m", "45s", "2d"), or at set times of
day ("07:00", "07:00,19:30") in the server's time zone. A time of day comes once per local date:
on the day a daylight-saving change skips it, it runs when the clock has passed it (02:30 on a
day that jumps from 02:00 to 03:00 runs at 03:30); on the day an hour repeats, the first time."""
import re
import time

MIN_INTERVAL = 1.0               # s
MAX_INTERVAL = 366 * 86400.0     # s
MAX_TIMES = 24
UNITS = {"d": 86400, "h": 3600, "m": 60, "s": 1}
INTERVAL = re.compile(r"(?:(\d+(?:\.\d+)?)([dhms]))+")
PART = re.compile(r"(\d+(?:\.\d+)?)([dhms])")
TIME_OF_DAY = re.compile(r"([01]?\d|2[0-3]):([0-5]\d)")


def interval(text):
    """Seconds of an interval such as "6h" or "1h30m"."""
    if not isinstance(text, str) or len(text) > 32 or not INTERVAL.fullmatch(text.strip().lower()):
        raise ValueError(f"every must read as an interval such as '6h', '90m' or '1h30m', got {text!r:.40}")
    seconds = sum(float(amount) * UNITS[unit] for amount, unit in PART.findall(text.strip().lower()))
    if not MIN_INTERVAL <= seconds <= MAX_INTERVAL:
        raise ValueError(f"every must be between {MIN_INTERVAL:g} s and 366 days, got {text!r}")
    return seconds


def times_of_day(text):
    """The sorted (hour, minute) pairs of a text such as "07:00,19:30"."""
    if not isinstance(text, str) or len(text) > 6 * MAX_TIMES:
        raise ValueError(f"at must list times of day such as '07:00' or '07:00,19:30', got {text!r:.40}")
    found = []
    for part in text.split(","):
        match = TIME_OF_DAY.fullmatch(part.strip())
        if not match:
            raise ValueError(f"at must list times of day such as '07:00' or '07:00,19:30', got {text!r:.40}")
        found.append((int(match[1]), int(match[2])))
    return sorted(set(found))


def describe(every, at):
    """The schedule's timing as a text: "every 6h" or "at 07:00, 19:30"."""
    if every:
        return f"every {compact(every)}"
    return "at " + ", ".join(f"{hour:02d}:{minute:02d}" for hour, minute in times_of_day(at))


def compact(seconds):
    parts, left = [], round(seconds)
    for unit, size in UNITS.items():
        if left >= size:
            parts.append(f"{left // size}{unit}")
            left %= size
    return "".join(parts) or f"{seconds:g}s"


def following(every, at, after):
    """The first time (epoch seconds) the schedule runs after `after`."""
    if every:
        return after + every
    return min(_next_at(hour, minute, after) for hour, minute in times_of_day(at))


def _next_at(hour, minute, after):
    """The first local hour:minute after `after`: today's, else tomorrow's."""
    day = time.localtime(after)
    for ahead in (0, 1):
        moment = _occurrence(day.tm_year, day.tm_mon, day.tm_mday + ahead, hour, minute)
        if moment > after:
            return moment
    raise AssertionError(f"{hour:02d}:{minute:02d} comes within a day of {after}")


def _occurrence(year, month, day, hour, minute):
    """The first moment the local clock shows hour:minute on the date (mktime takes a day past
    the month's end as the next month's); on a date a change skips it, the moment it would have
    shown it had the clock gone on. The C library applies the server's time-zone rules (TZ, else
    the system's)."""
    readings = []
    for dst in (0, 1):   # the time read as standard time, and as daylight-saving time
        try:
            readings.append(time.mktime((year, month, day, hour, minute, 0, 0, 0, dst)))
        except (OverflowError, ValueError):
            pass
    shown = [moment for moment in readings if time.localtime(moment)[3:5] == (hour, minute)]
    return min(shown) if shown else max(readings)
