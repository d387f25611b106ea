"""When schedules run: intervals and times of day read from their texts, and a time of day coming
once per local date across daylight-saving changes, in the server's time zone."""
import os
import time

import pytest

from zento.server import timing


@pytest.fixture
def zone():
    """Sets this process's time zone (as TZ sets the server's) for the test."""
    before = os.environ.get("TZ")

    def use(name):
        os.environ["TZ"] = name
        time.tzset()
    yield use
    if before is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = before
    time.tzset()


def local(text):
    return time.mktime(time.strptime(text, "%Y-%m-%d %H:%M")[:8] + (-1,))


def shown(moment):
    return time.strftime("%Y-%m-%d %H:%M %Z", time.localtime(moment))


@pytest.mark.parametrize("text, seconds", [("6h", 21600), ("90m", 5400), ("1h30m", 5400), ("2d", 172800),
                                           ("45s", 45), ("1.5h", 5400), (" 2H ", 7200)])
def test_an_interval_reads_in_days_hours_minutes_and_seconds(text, seconds):
    assert timing.interval(text) == seconds
    assert timing.describe(seconds, "") == f"every {timing.compact(seconds)}"


@pytest.mark.parametrize("function, text, error", [
    (timing.interval, "6", "every must read as an interval such as '6h'"),
    (timing.interval, "6 hours", "every must read as an interval"),
    (timing.interval, "0s", "every must be between 1 s and 366 days"),
    (timing.interval, "400d", "every must be between 1 s and 366 days"),
    (timing.interval, "9" * 40 + "h", "every must read as an interval"),
    (timing.times_of_day, "7am", "at must list times of day such as '07:00'"),
    (timing.times_of_day, "24:00", "at must list times of day"),
    (timing.times_of_day, "07:60", "at must list times of day"),
    (timing.times_of_day, "07:00,", "at must list times of day"),
])
def test_a_timing_that_does_not_read_is_refused(function, text, error):
    with pytest.raises(ValueError, match=error):
        function(text)


@pytest.mark.parametrize("name, start, at, expected", [
    # the clock jumps from 02:00 to 03:00: 02:30 runs once that day, when the clock has passed it
    ("Europe/Berlin", "2025-03-29 12:00", "02:30",
     ["2025-03-30 03:30 CEST", "2025-03-31 02:30 CEST", "2025-04-01 02:30 CEST"]),
    # the hour from 02:00 repeats: 02:30 runs once that day
    ("Europe/Berlin", "2025-10-25 12:00", "02:30",
     ["2025-10-26 02:30 CEST", "2025-10-27 02:30 CET", "2025-10-28 02:30 CET"]),
    ("America/New_York", "2025-11-01 12:00", "01:30,07:00",
     ["2025-11-02 01:30 EDT", "2025-11-02 07:00 EST", "2025-11-03 01:30 EST", "2025-11-03 07:00 EST"]),
    ("Europe/Berlin", "2025-12-31 07:00", "07:00", ["2026-01-01 07:00 CET", "2026-01-02 07:00 CET"]),
])
def test_a_time_of_day_comes_once_per_local_date_across_daylight_saving_changes(zone, name, start, at, expected):
    zone(name)
    moment, got = local(start), []
    for _ in expected:
        moment = timing.following(0.0, at, moment)
        got.append(shown(moment))
    assert got == expected


def test_an_interval_follows_the_time_it_last_ran():
    assert timing.following(3600.0, "", 1000.0) == 4600.0
