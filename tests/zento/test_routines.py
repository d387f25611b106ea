"""Routines and schedules through the real `zento serve`: a routine's steps run one after the other,
each reading what the one before wrote; a step whose fit fails or is held back stops the run with
the reason; what a routine or schedule may be; schedules firing as their owner with their name and priority,
kept across a restart, and a run missed while the server was down coming once, not once per
missed slot."""
import io
import sqlite3
import time

import numpy as np
import pytest

from serving import ended, wait_until
from zento import Client, RoutineStopped

QUBITS = ["Q0", "Q1"]


@pytest.fixture(scope="module")
def ursula(lab):
    lab.connect().adduser("ursula", "lab", "pw-u")
    with Client("127.0.0.1", lab.port, "ursula", "pw-u") as client:
        yield client


def test_a_routine_runs_its_steps_in_order_each_reading_what_the_one_before_wrote(ursula):
    ursula.add_routine("frequency-then-rabi", [{"experiment": "spectroscopy", "qubit": QUBITS},
                                               {"experiment": "rabi", "qubit": QUBITS, "amplitudes": {"points": 21}}])
    outcome = ursula.run_routine("frequency-then-rabi", progress=io.StringIO())
    assert outcome.ok and [task.state for task in outcome.tasks] == ["Finished", "Finished"]
    spectroscopy, rabi = outcome.tasks
    assert [task["name"] for task in ursula.tasks(limit=2)] == ["spectroscopy:/frequency-then-rabi",
                                                                "rabi:/frequency-then-rabi"]
    drive = ursula.data(rabi.tid)["frequency"]   # Rabi drove each qubit where spectroscopy found it
    np.testing.assert_array_equal(drive, np.tile([spectroscopy.updates[f"{q}.setting.frequency"] for q in QUBITS], (21, 1)))
    assert rabi.updates == {f"{q}.setting.pi_amp": rabi.fit[q]["pi_amp"] for q in QUBITS}
    (run,) = ursula.runs(routine="frequency-then-rabi")
    assert (run["state"], run["user"], run["tids"]) == ("Finished", "ursula", [spectroscopy.tid, rabi.tid])


@pytest.mark.parametrize("name, first, why", [
    ("far-spectroscopy", {"experiment": "spectroscopy", "offsets": {"start": 300e6, "stop": 400e6}}, "no fit"),
    ("short-rabi", {"experiment": "rabi", "shots": 50}, "fit held back"),
])
def test_a_step_whose_fit_fails_or_is_held_back_stops_the_routine_with_the_reason(ursula, name, first, why):
    before = ursula.snapshot()
    ursula.add_routine(name, [first, {"experiment": "ramsey"}])
    with pytest.raises(RoutineStopped) as stopped:
        ursula.run_routine(name, progress=io.StringIO())
    outcome = stopped.value.outcome
    (task,) = outcome.tasks
    result = ursula.journal(task.tid)["result"]
    assert outcome.state == "Stopped" and task.state == "Finished" and not result.get("updates"), result
    told = result["error"] if why == "no fit" else result["held"]
    assert outcome.reason == f"step 1 ({first['experiment']}, task {task.tid}): {why}: {told}"
    assert ursula.snapshot() == before   # the registry keeps its calibration


@pytest.mark.parametrize("command, args, error", [
    ("addroutine", ("bad name", [{"experiment": "rabi"}]), "routine name must be 1 to 64 letters"),
    ("addroutine", ("r", []), "a routine must list 1 to 32 steps, got 0"),
    ("addroutine", ("r", {"experiment": "rabi"}), "a routine must list 1 to 32 steps, got dict"),
    ("addroutine", ("r", [{"experiment": "rabi"}, {"experiment": "t2"}]), "routine r step 2: unknown experiment 't2'"),
    ("addroutine", ("r", [{"experiment": "rabi", "shots": 0}]), "routine r step 1: rabi: parameter 'shots'"),
    ("addroutine", ("frequency-then-rabi", [{"experiment": "rabi"}]), "routine 'frequency-then-rabi' exists"),
    ("runroutine", ("nowhere",), "no routine 'nowhere' on system lab"),
    ("addschedule", ("nowhere", "1h"), "no routine 'nowhere' on system lab"),
    ("addschedule", ("short-rabi",), "give one of every and at"),
    ("addschedule", ("short-rabi", "1h", "07:00"), "give one of every and at"),
    ("addschedule", ("short-rabi", "often"), "every must read as an interval"),
    ("addschedule", ("short-rabi", "", "7am"), "at must list times of day"),
    ("addschedule", ("short-rabi", "1h", "", 5000), "priority must be between -1000 and 1000"),
    ("pauseschedule", ("nowhere",), "no schedule 'nowhere' on system lab"),
])
def test_routines_and_schedules_are_refused_naming_what_is_wrong(ursula, command, args, error):
    with pytest.raises((ValueError, LookupError)) as caught:
        ursula.call(command, *args)
    assert error in str(caught.value)


def test_a_guest_reads_routines_but_may_not_make_them_and_a_scheduled_routine_stays(lab, ursula):
    lab.connect().adduser("gus", "lab", "pw-g", role="guest")
    gus = lab.connect("gus", "pw-g")
    assert "short-rabi" in [routine["name"] for routine in gus.routines()]
    for command, args in [("addroutine", ("mine", [{"experiment": "rabi"}])), ("runroutine", ("short-rabi",)),
                          ("addschedule", ("short-rabi", "1h"))]:
        with pytest.raises(PermissionError, match=f"'{command}' is refused for role 'guest'"):
            getattr(gus, command)(*args)
    ursula.add_schedule("short-rabi", every="1h", name="hourly")
    with pytest.raises(ValueError, match=r"routine 'short-rabi' is run by schedule\(s\) \['hourly'\]"):
        ursula.remove_routine("short-rabi")
    assert ursula.remove_schedule("hourly") == "schedule hourly removed"
    assert ursula.remove_routine("short-rabi") == "routine short-rabi removed"


def scheduled_runs(client, name):
    return client.runs(schedule=name, limit=100)


def test_a_schedule_runs_its_routine_as_its_owner_with_its_name_and_priority_until_paused(ursula):
    ursula.add_routine("tick", [{"experiment": "rabi", "amplitudes": {"points": 11}, "shots": 200}])
    ursula.add_schedule("tick", every="2s", priority=7, name="ticker")
    runs = wait_until(lambda: (found := scheduled_runs(ursula, "ticker")) and len(found) >= 2 and found,
                      30, "two scheduled runs")
    ursula.pause_schedule("ticker")
    first, second = runs[:2]
    assert all(run["user"] == "ursula" and run["priority"] == 7 for run in runs)
    task = ursula.task(first["tids"][0])
    assert (task["name"], task["user"], task["priority"]) == ("rabi:/ticker", "ursula", 7)
    gap = time.mktime(time.strptime(second["started"][:19], "%Y-%m-%d %H:%M:%S")) - \
        time.mktime(time.strptime(first["started"][:19], "%Y-%m-%d %H:%M:%S"))
    assert gap >= 1
    paused = len(scheduled_runs(ursula, "ticker"))
    time.sleep(3)
    assert len(scheduled_runs(ursula, "ticker")) == paused and ursula.schedules()[0]["paused"]
    ursula.remove_schedule("ticker")


def test_a_schedule_survives_a_restart_and_a_run_missed_meanwhile_comes_once(serve):
    served = serve("restarted")
    admin = served.connect()
    admin.addroutine("tick", [{"experiment": "rabi", "amplitudes": {"points": 11}, "shots": 200}])
    admin.addschedule("tick", "1h")
    assert served.stop() == 0
    with sqlite3.connect(served.home / "checkpoint.db") as db:   # three hourly slots passed while it was down
        db.execute("UPDATE schedule SET NEXT = ?", (time.time() - 3 * 3600 - 60,))
    again = serve("restarted")
    admin = again.connect()
    (schedule,) = admin.schedules()
    assert (schedule["name"], schedule["when"]) == ("tick", "every 1h")
    (run,) = wait_until(lambda: admin.runs(schedule="tick"), 30, "the missed run")
    assert ended(admin, wait_until(lambda: admin.runs(schedule="tick")[0]["tids"], 30, "its task")[0])
    time.sleep(2)  # the runner looked again meanwhile
    assert len(admin.runs(schedule="tick")) == 1
    (schedule,) = admin.schedules()
    next_run = time.mktime(time.strptime(schedule["next"], "%Y-%m-%d %H:%M:%S"))
    assert time.time() + 3500 < next_run <= time.time() + 3600
