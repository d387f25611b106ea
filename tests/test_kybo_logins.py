"""Connections that log in: kybo.Server's login deadline, the slots of anonymous connections,
kybo.log_in(), the on_close hook and disconnect(), over real sockets on 127.0.0.1."""
import threading
import time

import pytest

import kybo
from raw_wire import closed_by_server, connected, reply, request


class Door:
    """Logs a connection in with the right word; remembers who is in by address, as a server
    program does, and forgets them when told a connection ended."""

    def __init__(self):
        self.inside = {}
        self.closed = []
        self.entered = threading.Event()

    def login(self, word):
        if word != "open sesame":
            raise PermissionError("wrong word")
        kybo.log_in()
        self.inside[address(kybo.client())] = word
        return "in"

    def who(self):
        return self.inside.get(address(kybo.client()))

    def echo(self, value):
        return value

    def wait(self, seconds):
        self.entered.set()
        time.sleep(seconds)
        return "done"

    def ended(self, client):
        self.closed.append(address(client))
        self.inside.pop(address(client), None)


def address(client):
    return client["host"], client["port"]


@pytest.fixture
def door():
    return Door()


@pytest.fixture
def serve(door):
    started = []

    def start(**limits):
        server = kybo.Server(door, "Door", port=0, on_close=door.ended, **limits)
        started.append(server)
        return server
    yield start
    for server in started:
        server.close()


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "not reached in time"
        time.sleep(0.01)


def test_a_login_ends_with_its_connection_even_when_its_address_comes_back(serve, door):
    server = serve(login_timeout=5.0)
    first = connected(server.port)
    port = first.getsockname()[1]
    first.sendall(request("login", "open sesame"))
    assert reply(first)[3] == "in"
    first.close()
    wait_until(lambda: ("127.0.0.1", port) in door.closed)
    again = connected(server.port, local_port=port)    # the very address of the first
    again.sendall(request("who"))
    assert reply(again)[3] is None                       # nothing inherited
    assert door.inside == {}
    again.close()


def test_on_close_hears_of_connections_that_called_and_disconnect_ends_one(serve, door):
    server = serve()
    silent = connected(server.port)
    with kybo.connect("Door", port=server.port) as proxy:
        assert proxy.login("open sesame") == "in"
        (mine,) = door.inside
        assert server.disconnect(*mine) and not server.disconnect("127.0.0.1", 1)
        wait_until(lambda: mine in door.closed)
        assert proxy.who() is None                       # connected anew, not logged in
    silent.close()
    wait_until(lambda: server.connections == 0)
    assert door.closed.count(mine) == 1 and len(door.closed) == 2   # the silent one never called


def test_a_connection_that_does_not_log_in_in_time_is_let_go_trickling_or_not(serve):
    server = serve(login_timeout=0.5)
    silent, trickling, calling = (connected(server.port) for _ in range(3))
    started = time.monotonic()
    calling.sendall(request("echo", 1))
    assert reply(calling)[3] == 1                        # may call what needs no login
    message = request("echo", "x" * 100)
    for byte in message[:40]:                            # a byte every 20 ms: never idle
        try:
            trickling.sendall(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            break
        time.sleep(0.02)
    for raw in (silent, trickling, calling):
        assert closed_by_server(raw)
        raw.close()
    assert time.monotonic() - started < 2


def test_a_logged_in_connection_keeps_its_place_past_the_deadline(serve):
    server = serve(login_timeout=0.3, idle_timeout=5.0)
    with kybo.connect("Door", port=server.port) as proxy:
        proxy.login("open sesame")
        time.sleep(0.6)
        assert proxy.who() == "open sesame"               # the same connection, still in


def test_newcomers_displace_the_oldest_anonymous_connections_but_not_a_running_command(serve, door):
    server = serve(login_timeout=30.0, anonymous_connections=4)
    busy = connected(server.port)
    busy.sendall(request("wait", 1.0))
    door.entered.wait(5)
    flood = [connected(server.port) for _ in range(10)]
    with kybo.connect("Door", port=server.port) as proxy:
        assert proxy.login("open sesame") == "in"
    # four places: the busy one kept, the oldest idle ones let go for the others and the proxy
    assert [closed_by_server(raw, 0.5) for raw in flood] == [True] * 8 + [False] * 2
    assert reply(busy)[3] == "done"                     # its command was not cut short
    for raw in [busy, *flood]:
        raw.close()


def test_logged_in_slots_are_capped_and_anonymous_frames_are_small(serve):
    server = serve(login_timeout=5.0, max_connections=1)
    with kybo.connect("Door", port=server.port) as first, kybo.connect("Door", port=server.port) as second:
        with pytest.raises(ValueError, match="frame of .* bytes exceeds the limit of 65536"):
            first.echo("x" * 70_000)
        first.login("open sesame")
        assert len(first.echo("x" * 70_000)) == 70_000
        with pytest.raises(ConnectionRefusedError, match="as many logged-in connections"):
            second.login("open sesame")
        assert second.who() is None


@pytest.mark.parametrize("make", [
    lambda: kybo.Server(object(), port=0, login_timeout=0),
    lambda: kybo.Server(object(), port=0, anonymous_connections=0),
    lambda: kybo.Server(object(), port=0, on_close=5),
], ids=["deadline", "anonymous", "hook"])
def test_bad_login_settings_are_refused(make):
    with pytest.raises((ValueError, TypeError)):
        make()


def test_log_in_outside_a_remote_call_is_a_lookup_error():
    with pytest.raises(LookupError, match="no remote call"):
        kybo.log_in()
