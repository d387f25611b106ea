"""The login throttle on a clock the test moves: how many guesses get through, for how long a
name, a host or a name from a host is refused, and that the owner elsewhere only waits."""
import pytest

from zento.server.throttle import FLOOD, FREE, HOST_FAILURES, LOCKOUT, MOST_DELAY, Throttle


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def throttle(clock):
    return Throttle(clock)


def waited(refused):
    return int(str(refused.value).split("try again in ")[1].split(" s")[0])


def checked_guesses(throttle, clock, name, host, seconds, every=0.05):
    """How many guesses of a hammering client are checked (and fail) in `seconds`."""
    checked, end = 0, clock.now + seconds
    while clock.now < end:
        try:
            throttle.admit(name, host)
        except PermissionError:
            pass
        else:
            throttle.failed(name, host)
            checked += 1
        clock.now += every
    return checked


def test_a_hammering_host_gets_few_guesses_and_the_owner_elsewhere_only_waits(throttle, clock):
    assert checked_guesses(throttle, clock, "Olga", "10.0.0.9", 60) == HOST_FAILURES
    with pytest.raises(PermissionError, match="for this name from your address: try again in"):
        throttle.admit("olga", "10.0.0.9")
    with pytest.raises(PermissionError, match=r"for this name: try again in (\d+) s") as waiting:
        throttle.admit("OLGA", "10.0.0.7")                       # the owner, elsewhere
    clock.now += waited(waiting)
    throttle.admit("olga", "10.0.0.7")
    throttle.succeeded("olga", "10.0.0.7")
    throttle.admit("olga", "10.0.0.7")                           # cleared by the success
    with pytest.raises(PermissionError):
        throttle.admit("olga", "10.0.0.9")                       # the guesser stays locked out
    clock.now += LOCKOUT
    throttle.admit("olga", "10.0.0.9")


def test_the_delay_doubles_up_to_its_most_and_one_check_runs_at_a_time(throttle, clock):
    for _ in range(FREE):
        throttle.admit("x", "h")
        throttle.failed("x", "h")
    waits = []
    for n in range(8):
        with pytest.raises(PermissionError) as refused:
            throttle.admit("x", f"h{n}")
        waits.append(waited(refused))
        clock.now += waits[-1]
        throttle.admit("x", f"h{n}")
        with pytest.raises(PermissionError):
            throttle.admit("x", "another host")                  # while that check runs
        throttle.failed("x", f"h{n}")
    assert waits == [1, 2, 4, 8, 16, 32, MOST_DELAY, MOST_DELAY]


def test_a_host_spraying_many_names_is_refused_every_name(throttle, clock):
    for n in range(FLOOD):
        throttle.admit(f"user{n}", "10.0.0.5")
        throttle.failed(f"user{n}", "10.0.0.5")
    with pytest.raises(PermissionError, match="too many failed logins from your address"):
        throttle.admit("someone", "10.0.0.5")
    throttle.admit("someone", "10.0.0.6")


def test_records_are_forgotten_and_bounded(clock):
    from zento.server import throttle as module

    throttle = Throttle(clock)
    for n in range(module.KEPT + 50):
        throttle.failed(f"n{n}", f"h{n}")
    throttle.admit("anyone", "h")
    assert max(map(len, (throttle._names, throttle._pairs, throttle._hosts))) == module.KEPT
    clock.now += module.FORGET + 1
    throttle.admit("anyone", "h")
    assert not throttle._names and not throttle._pairs and not throttle._hosts
