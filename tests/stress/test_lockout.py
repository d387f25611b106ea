"""Nobody can lock the lab out of the real `zento serve`: sockets that never log in (silent, or
trickling a byte a second, reopened as soon as the server lets them go) leave a client with a
password its way in; a run of wrong passwords against one account lets few guesses through while
its owner still logs in from another address; a guest's query against the worst variable an
administrator can declare comes back at once. The times are printed, never asserted.

The normal run has 100 silent and 20 trickling sockets and 200 guesses; `make stress` 1,500 and
200 sockets and 1,000 guesses over a minute."""
import random
import socket
import statistics
import threading
import time

import kybo
import pytest

from raw_wire import login_error, reply, request

OWNER_HOST = "127.0.0.2"    # the loopback's other address: the owner's own machine


class Flood:
    """Sockets from this host that never log in, kept open: each one the server lets go is opened
    anew. The trickling ones send one byte of a help request a second."""

    def __init__(self, port, silent, trickling):
        self.port, self.stop = port, threading.Event()
        self.silent = [self.open() for _ in range(silent)]
        self.trickling = [self.open() for _ in range(trickling)]
        self.reopened = 0
        self.thread = threading.Thread(target=self.keep, daemon=True)
        self.thread.start()

    def open(self):
        while not self.stop.is_set():
            try:
                raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                raw.setblocking(False)
                return raw
            except OSError:
                time.sleep(0.01)

    def keep(self):
        while not self.stop.wait(1.0):
            for group in (self.silent, self.trickling):
                for n, raw in enumerate(group):
                    alive = True
                    try:
                        if group is self.trickling:
                            raw.send(b"\x00")
                        alive = raw.recv(4096) != b""
                    except BlockingIOError:
                        pass
                    except OSError:
                        alive = False
                    if not alive:
                        raw.close()
                        group[n] = self.open()
                        self.reopened += 1

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for raw in self.silent + self.trickling:
            if raw is not None:
                raw.close()


@pytest.mark.parametrize("silent, trickling", [pytest.param(1500, 200, marks=pytest.mark.stress), (100, 20)])
def test_a_client_with_a_password_gets_in_past_any_number_of_idle_sockets(serve, silent, trickling):
    served = serve()
    flood = Flood(served.port, silent, trickling)
    times = []
    try:
        for _ in range(10):                  # over several rounds of the flood's sockets being let go
            started = time.monotonic()
            with kybo.connect("ZentoServer", port=served.port, timeout=30) as client:
                client.login("admin", "admin-pw")
                assert client.system("self") == "admin"
            times.append(time.monotonic() - started)
            time.sleep(1.0)
    finally:
        flood.close()
    print(f"\n{silent} silent and {trickling} trickling sockets ({flood.reopened} reopened): connect, "
          f"log in and one command took {statistics.median(times) * 1e3:.0f} ms (median), "
          f"{max(times) * 1e3:.0f} ms at most, over {len(times)} logins")


@pytest.mark.parametrize("guesses, seconds", [pytest.param(1000, 60, marks=pytest.mark.stress), (200, 8)])
def test_guesses_against_one_account_are_few_and_its_owner_still_gets_in(serve, guesses, seconds):
    served = serve()
    served.connect().adduser("olga", "lab", "the-real-one")
    answers, lock = [], threading.Lock()

    def guesser(n):
        with kybo.connect("ZentoServer", port=served.port) as proxy:
            for k in range(guesses // 4):
                due = started + (k * 4 + n) * seconds / guesses
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    proxy.login("olga", f"guess-{n}-{k}")
                    answer = "IN"
                except PermissionError as error:
                    answer = str(error)
                with lock:
                    answers.append((time.monotonic() - started, answer))

    started = time.monotonic()
    threads = [threading.Thread(target=guesser, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 120)
    checked = [at for at, answer in answers if answer == "Wrong user name or password!"]
    in_first_minute = sum(1 for at in checked if at < 60)
    assert len(answers) == guesses and "IN" not in [answer for _, answer in answers]
    assert in_first_minute <= 30
    owner_started = time.monotonic()
    refused = login_error(served.port, "olga", "the-real-one", OWNER_HOST, timeout=30)
    if refused:                                           # the name's delay: waited out once
        time.sleep(int(refused.split("try again in ")[1].split(" s")[0]))
        refused = login_error(served.port, "olga", "the-real-one", OWNER_HOST, timeout=30)
    assert refused is None
    print(f"\n{guesses} wrong passwords from 4 connections in {seconds} s: {len(checked)} checked "
          f"({in_first_minute} in the first minute), the rest refused unchecked; the owner from "
          f"{OWNER_HOST} got in after {time.monotonic() - owner_started:.1f} s")


# each as wide as a list of variables may be
WORST = ["", "(?s:.*a.{121}x)", "[ab]*a[ab]{121}x", "(?:[ab]*a[ab]{28}){4}x", "(a?){41}a{41}x"]


@pytest.mark.parametrize("repeat", [pytest.param(50, marks=pytest.mark.stress), 5])
def test_a_guests_query_against_the_worst_variables_comes_back_at_once(serve, repeat):
    served = serve()
    admin = served.connect()
    admin.adduser("gustav", "lab", "pw-g", role="guest")
    guest = served.connect("gustav", "pw-g")
    rng = random.Random(7)
    for pattern in WORST:
        admin.declare([pattern] if pattern else [])   # none: what the query costs by itself
        times = []
        for _ in range(repeat):
            path = "".join(rng.choice("ab") for _ in range(4096))   # a new text each time
            started = time.monotonic()
            assert guest.query(path).startswith("Failed to query")
            times.append(time.monotonic() - started)
        print(f"\nguest query of a 4096-character path against {pattern!r}: median "
              f"{statistics.median(times) * 1e3:.1f} ms, at most {max(times) * 1e3:.1f} ms")
