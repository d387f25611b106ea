"""The server's event feed: numbered events of tasks and steps, each reader kept to its system
(administrators see all), a reader that fell behind or saw another run told to reload, a wait
that ends as soon as there is something; and the log's tail for administrators."""
import threading
import time

import pytest

from serving import ended
from zento.server.events import Events

EVERYTHING = lambda event: True  # noqa: E731


def test_readers_get_what_came_after_their_number_once():
    events = Events(kept=4)
    for number in range(3):
        events.publish("step", "lab", sid=number)
    answer = events.after(0, "", EVERYTHING)
    assert [event["seq"] for event in answer["events"]] == [1, 2, 3] and answer["last"] == 3
    assert events.after(3, events.epoch, EVERYTHING)["events"] == []
    assert events.after(2, events.epoch, EVERYTHING)["events"][0]["sid"] == 2


@pytest.mark.parametrize("since, epoch", [
    (0, ""),            # the first events are no longer kept
    (9, ""),            # a number this run never gave
    (5, "another-run"),  # a number of another run
])
def test_a_reader_that_cannot_go_on_is_told_to_reload(since, epoch):
    events = Events(kept=4)
    for number in range(6):
        events.publish("step", "lab", sid=number)
    answer = events.after(since, epoch, EVERYTHING)
    assert answer["gap"] and answer["events"] == [] and answer["last"] == 6


def test_a_waiting_reader_wakes_at_the_first_event_it_may_see():
    events = Events()
    publish = threading.Timer(0.3, lambda: [events.publish("step", "other"), events.publish("step", "lab")])
    publish.start()
    began = time.monotonic()
    answer = events.after(0, "", lambda event: event["system"] == "lab", wait=5.0)
    assert 0.25 < time.monotonic() - began < 2.0
    assert [event["system"] for event in answer["events"]] == ["lab"] and answer["last"] == 2
    began = time.monotonic()
    assert events.after(2, "", EVERYTHING, wait=0.2)["events"] == [] and time.monotonic() - began >= 0.2


def test_the_events_of_a_served_task_and_who_sees_them(lab):
    admin = lab.connect()
    admin.adduser("ella", "lab", "pw-e")
    admin.adduser("otto", "elsewhere", "pw-o")
    ella, otto = lab.connect("ella", "pw-e"), lab.connect("otto", "pw-o")
    start = admin.events(0, "", 0.0)
    tid = ella.submit({"experiment": "rabi", "amplitudes": {"points": 6}})
    ended(ella, tid)
    seen = ella.events(start["last"], start["epoch"], 0.0)
    assert not seen["gap"] and seen["epoch"] == start["epoch"] and seen["pipeline"] == "RUNNING"
    states = [event["task"]["state"] for event in seen["events"] if event["kind"] == "task"]
    assert states[0] in ("Pending", "Running") and "Running" in states and states[-1] == "Finished"
    steps = [event for event in seen["events"] if event["kind"] == "step"]
    assert [event["step"] for event in steps] == [1, 2, 3, 4, 5, 6]
    assert steps[-1]["eta"] == 0 and steps[0]["axis"] == "amplitude" and steps[0]["x"] is not None
    assert seen["events"][-1]["task"]["summary"].startswith("pi_amp")
    assert otto.events(start["last"], start["epoch"], 0.0)["events"] == []
    assert len(admin.events(start["last"], start["epoch"], 0.0)["events"]) == len(seen["events"])
    with pytest.raises(ValueError, match="wait must be between 0 and 10"):
        ella.events(0, "", 60.0)


def test_the_log_tail_is_for_administrators(lab):
    admin = lab.connect()
    lines = admin.log_tail(5)
    assert 0 < len(lines) <= 5 and all(isinstance(line, str) for line in lines)
    with pytest.raises(ValueError, match="lines must be between 1 and 1000"):
        admin.log_tail(10**6)
    admin.adduser("uma", "lab", "pw-uma")
    with pytest.raises(PermissionError, match="refused for role 'user'"):
        lab.connect("uma", "pw-uma").log_tail()


def test_a_restarted_server_has_a_new_epoch(serve):
    first = serve("home")
    before = first.connect().events(0, "", 0.0)
    assert first.stop() == 0
    answer = serve("home").connect().events(before["last"], before["epoch"], 0.0)
    assert answer["epoch"] != before["epoch"] and answer["gap"]
