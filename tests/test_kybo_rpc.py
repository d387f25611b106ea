"""Remote calls: kybo.Server publishes an object's methods, kybo.connect calls them from another
process over 127.0.0.1."""
import builtins
import http.server
import multiprocessing
import os
import random
import socket
import socketserver
import struct
import threading
import time

import numpy as np
import pytest

import kybo


@pytest.fixture(scope="module")
def port(serve_rpc):
    return serve_rpc("echo", "127.0.0.1", 0)


@pytest.fixture(scope="module")
def proxy(port):
    with kybo.connect("ZentoServer", host="127.0.0.1", port=port) as p:
        yield p


def same(a, b):
    """Equal values of equal types, arrays by dtype, shape and items, all the way down."""
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**64 - 1, 1.5, float("inf"), "", "grüße",
    b"\x00\xff", [], [1, [2, [3]]], (), (1, ("a", None)), {"a": 1, "b": [1.0]},
    {(1, 2): "tuple key", 3: "int key"}, [(1, 2), [3, 4]],
    np.arange(12, dtype=">i4").reshape(3, 4), np.array(2.5), np.zeros((0, 3)),
    np.array(["ab", "c"]), np.array([b"x", b"yz"]), np.array([1 + 2j], dtype=np.complex64),
    np.array([True, False]), np.array(["2024-01-02T03:04"], dtype="datetime64[m]"),
    {"nested": [np.ones((2, 2), dtype=np.float32)]},
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_round_trip(proxy, value):
    assert same(proxy.echo(value), value)


@pytest.mark.parametrize("value, expected", [
    (np.arange(10)[::3], np.array([0, 3, 6, 9])),           # not contiguous
    (np.arange(6).reshape(2, 3).T, np.array([[0, 3], [1, 4], [2, 5]])),
    (np.float32(0.5), 0.5), (np.int16(-7), -7), (np.bool_(True), True),  # scalars as numbers
])
def test_numpy_views_and_scalars(proxy, value, expected):
    assert same(proxy.echo(value), expected)


def test_positional_and_keyword_arguments(proxy):
    assert proxy.pair(1) == (1, 0, {})
    assert proxy.pair("a", second=[2], extra={"k": None}) == ("a", [2], {"extra": {"k": None}})
    assert proxy.pair(first=np.arange(2), second=3)[1] == 3


@pytest.mark.parametrize("kind, text", [
    ("KeyError", "no such user"), ("ValueError", "bad value"), ("PermissionError", "denied"),
    ("ZeroDivisionError", "zero"),
])
def test_errors_come_back_with_kind_and_text(proxy, kind, text):
    with pytest.raises(getattr(builtins, kind)) as caught:
        proxy.fail(kind, text)
    assert type(caught.value).__name__ == kind and caught.value.args == (text,)


def test_failures_of_the_call_itself(proxy):
    with pytest.raises(kybo.RemoteError, match="^CustomError: own kind$"):
        proxy.fail("CustomError", "own kind")
    with pytest.raises(AttributeError, match="ZentoServer has no command 'missing'"):
        proxy.missing()
    with pytest.raises(AttributeError):
        proxy._private()                     # never sent: private names are not commands
    with pytest.raises(TypeError, match="argument"):
        proxy.echo(1, 2)
    with pytest.raises(TypeError, match="cannot send a value of type 'object'"):
        proxy.opaque()                       # the result cannot travel
    with pytest.raises(TypeError, match="cannot send a value of type 'set'"):
        proxy.echo({1})                      # the argument cannot travel
    with pytest.raises(OverflowError):
        proxy.echo(2**64)
    with pytest.raises(TypeError, match="dtype object"):
        proxy.echo(np.array([None]))
    assert proxy.echo("still serving") == "still serving"


def test_client_address_is_the_callers(port, proxy):
    first = proxy.whoami()
    assert first["host"] == "127.0.0.1" and first["port"] not in (0, port)
    assert proxy.whoami() == first
    with kybo.connect("ZentoServer", port=port) as other:
        assert other.whoami()["port"] != first["port"]
    with pytest.raises(LookupError, match="no remote call"):
        kybo.client()


def test_connect_refusals(port):
    with pytest.raises(ValueError, match="serves 'ZentoServer', not 'Other'"):
        kybo.connect("Other", port=port)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    free = closed.getsockname()[1]
    closed.close()
    with pytest.raises(ValueError, match="cannot reach ZentoServer at 127.0.0.1:.*refused"):
        kybo.connect("ZentoServer", host="127.0.0.1", port=free)
    with pytest.raises(ValueError, match="port"):
        kybo.connect("ZentoServer", port=70000)
    silent = socket.create_server(("127.0.0.1", 0))   # accepts but never announces
    try:
        with pytest.raises(ValueError, match="timed out"):
            kybo.connect("ZentoServer", port=silent.getsockname()[1], timeout=0.2)
    finally:
        silent.close()


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("speaks, what", [
    (None, "it answered like an HTTP server"),
    (b"SSH-2.0-OpenSSH_9.2\r\n", "it answered like an SSH server"),
    (b"220 mail ready\r\n", "it answered '220 mail ready..'"),
], ids=["http", "ssh", "other"])
def test_a_peer_of_another_protocol_is_named_within_two_seconds(speaks, what):
    if speaks is None:
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    else:
        other = socketserver.ThreadingTCPServer(("127.0.0.1", 0), type("Banner", (socketserver.BaseRequestHandler,), {
            "handle": lambda self: (self.request.sendall(speaks), self.request.recv(100))}))
    threading.Thread(target=other.serve_forever, daemon=True).start()
    port = other.server_address[1]
    started = time.monotonic()
    try:
        with pytest.raises(ValueError) as refused:
            kybo.connect("ZentoServer", port=port, timeout=10)
    finally:
        other.shutdown()
        other.server_close()
    assert time.monotonic() - started < 2
    assert str(refused.value) == (f"cannot reach ZentoServer at 127.0.0.1:{port}: it does not speak "
                                  f"the ZentoServer protocol ({what})")


@pytest.mark.parametrize("make", [
    lambda: kybo.Server(object(), port=-1),
    lambda: kybo.Server(object(), port=0, max_frame=8),
    lambda: kybo.connect("x", port=0),
    lambda: kybo.connect("x", timeout=0),
    lambda: kybo.connect("x", max_frame=2**32),
], ids=["server-port", "server-frame", "port", "timeout", "frame"])
def test_bad_settings_are_refused_before_any_connection(make):
    with pytest.raises(ValueError):
        make()


def test_frame_limits(serve_rpc):
    small = serve_rpc("echo", "127.0.0.1", 0, "max_frame=4096")
    with kybo.connect("ZentoServer", port=small) as p:
        with pytest.raises(ValueError, match="exceeds the limit of 4096"):
            p.array(5000)                     # the reply would be too long: an error instead
        who = p.whoami()
        assert p.echo("after a long reply") == "after a long reply"
        with pytest.raises(ValueError, match="exceeds the limit of 4096"):
            p.echo(b"x" * 5000)               # the server refuses it unread
        assert p.echo("same connection") == "same connection"
        assert p.whoami() == who
    with kybo.connect("ZentoServer", port=small, max_frame=100) as p:
        with pytest.raises(ValueError, match="not sent"):
            p.echo("y" * 200)
        assert p.echo("ok") == "ok"


def test_large_array_reply(proxy):
    reply = proxy.array(8 << 20)
    assert reply.dtype == np.uint8 and reply.shape == (8 << 20,) and reply[-1] == 255


def test_load_many_clients(port):
    """32 clients call at once for 10 s; no error, and every reply is the request's own."""
    stop = time.monotonic() + 10.0
    counts, errors = [0] * 32, []

    def client(index):
        try:
            with kybo.connect("ZentoServer", port=port) as p:
                n = 0
                while time.monotonic() < stop:
                    value = (index, n, np.full(3, n))
                    assert same(p.echo(value), value)
                    n += 1
                counts[index] = n
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and all(counts)


def frame(value_bytes):
    return struct.pack(">I", len(value_bytes)) + value_bytes


def test_bad_frames_leave_the_server_serving(port, proxy):
    rng = random.Random(7)
    good = frame(b"\x95\x00\x01\xa4echo\x91\xa2hi\x80")   # [0, 1, "echo", ["hi"], {}]
    for round_ in range(150):
        with socket.create_connection(("127.0.0.1", port)) as raw:
            raw.settimeout(5)
            raw.recv(4096)                              # the announcement
            choice = round_ % 5
            if choice == 1:
                raw.sendall(good[:rng.randrange(1, len(good))])   # cut short, then gone
            elif choice == 2:
                raw.sendall(struct.pack(">I", 0xFFFFFFF0) + b"\x00" * 8)   # too long
                assert raw.recv(4096)[4:7] == b"\x94\x01\xc0"
            elif choice == 4:
                raw.sendall(rng.randbytes(rng.randrange(1, 200)))   # no framing at all
            else:
                bad = rng.randbytes(rng.randrange(1, 64)) if choice != 3 else \
                    b"\xdd\xff\xff\xff\xff\x00"                      # claims 4 G items
                raw.sendall(frame(bad))
                assert raw.recv(4096)[4:6] == b"\x94\x01"              # an error reply
                raw.sendall(good)                                       # still in step
                assert raw.recv(4096).endswith(b"\xc0\xa2hi")
    assert proxy.echo("alive") == "alive"


def test_a_client_leaving_mid_call_disturbs_no_one(port, proxy):
    raw = socket.create_connection(("127.0.0.1", port))
    raw.recv(4096)
    raw.sendall(frame(b"\x95\x00\x01\xa5sleep\x91\xcb" + struct.pack(">d", 1.0) + b"\x80"))
    raw.close()
    started = time.monotonic()
    assert proxy.echo("meanwhile") == "meanwhile"
    assert time.monotonic() - started < 0.9          # not queued behind the sleeping call
    time.sleep(1.0)                                   # its reply has nowhere to go by now
    assert proxy.echo("after") == "after"


def test_proxy_shared_by_threads(proxy):
    results = {}

    def call(i):
        results[i] = proxy.pair(i, second=-i)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert results == {i: (i, -i, {}) for i in range(8)}


class Local:
    def __init__(self):
        self.entered = threading.Event()

    def wait(self, seconds):
        self.entered.set()
        time.sleep(seconds)
        return "done"

    def who(self):
        return kybo.client()

    def echo(self, value):
        return value


def threads():
    return set(os.listdir("/proc/self/task"))


def test_close_ends_every_thread_and_frees_the_port():
    before = threads()
    target = Local()
    server = kybo.Server(target, "Local", port=0)
    clients = [kybo.connect("Local", port=server.port) for _ in range(4)]
    assert len({c.who()["port"] for c in clients}) == 4
    assert server.connections == 4
    answers = []
    slow = threading.Thread(target=lambda: answers.append(clients[0].wait(0.3)))
    slow.start()
    target.entered.wait(5)
    server.close()                      # lets the running command answer, then ends everything
    slow.join(5)
    assert answers == ["done"]
    assert threads() - before == set()       # every thread the server started has ended
    with pytest.raises(ConnectionError):
        clients[1].who()
    again = kybo.Server(target, "Local", port=server.port)   # the port is free at once
    try:
        assert clients[1].who()["host"] == "127.0.0.1"          # the proxy reconnects
        with pytest.raises(OSError):
            kybo.Server(target, "Local", port=again.port)      # but not twice
    finally:
        again.close()
        for c in clients:
            c.close()
    with pytest.raises(ConnectionError, match="closed"):
        clients[2].who()
    with pytest.raises(OSError):
        kybo.Server(target, "Local", host="203.0.113.250", port=0)   # not an address of ours


def ask_from_child(proxy, answers, release):
    answers.put(proxy.who())
    release.wait(10)


def test_forked_child_has_its_own_connection_and_holds_no_port():
    target = Local()
    server = kybo.Server(target, "Local", port=0)
    proxy = kybo.connect("Local", port=server.port)
    mine = proxy.who()
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    raw.recv(4096)
    fork = multiprocessing.get_context("fork")
    answers, release = fork.Queue(), fork.Event()
    child = fork.Process(target=ask_from_child, args=(proxy, answers, release))
    child.start()
    try:
        assert answers.get(timeout=10)["port"] != mine["port"]
        assert proxy.who() == mine              # the parent's connection is undisturbed
        server.close()                          # while the child lives
        assert raw.recv(1) == b""               # the child does not keep connections open
        kybo.Server(target, "Local", port=server.port).close()
    finally:
        release.set()
        child.join(10)
        proxy.close()
        raw.close()
    assert child.exitcode == 0


def test_close_cuts_off_a_client_that_reads_nothing():
    server = kybo.Server(Local(), "Local", port=0)
    raw = socket.create_connection(("127.0.0.1", server.port))
    payload = b"x" * 65536
    request = frame(b"\x95\x00\x01\xa4echo\x91\xc6" + struct.pack(">I", len(payload)) + payload
                    + b"\x80")
    raw.settimeout(1)
    try:
        while True:                      # until both directions are full and the server is stuck
            raw.sendall(request)
    except TimeoutError:
        pass
    closing = threading.Thread(target=server.close, daemon=True)
    closing.start()
    closing.join(15)
    assert not closing.is_alive()
    raw.close()


class Stopping:
    server = None

    def stop(self):
        self.server.close()
        return "stopping"


def test_a_command_may_close_its_own_server():
    before = threads()
    target = Stopping()
    target.server = kybo.Server(target, "Stopping", port=0)
    port = target.server.port
    with kybo.connect("Stopping", port=port) as p:
        assert p.stop() == "stopping"             # answered before the server goes
        deadline = time.monotonic() + 10
        while threads() - before and time.monotonic() < deadline:
            time.sleep(0.02)
        assert threads() - before == set()
        with pytest.raises(ConnectionError):
            p.stop()
    with pytest.raises(ValueError, match="refused"):
        kybo.connect("Stopping", port=port)


def connect_when_room(port, deadline=10.0):
    """A proxy once the server has room: a client that left frees its place when its
    connection ends, a moment after it closed."""
    end = time.monotonic() + deadline
    while True:
        try:
            return kybo.connect("Local", port=port)
        except ValueError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def test_clients_past_the_cap_are_refused_with_a_reason():
    server = kybo.Server(Local(), "Local", port=0, max_connections=2)
    clients = [kybo.connect("Local", port=server.port) for _ in range(2)]
    try:
        with pytest.raises(ValueError, match="refused the connection: the server serves 2 "
                                             "connections already; try again later"):
            kybo.connect("Local", port=server.port)
        assert [c.echo(i) for i, c in enumerate(clients)] == [0, 1]   # the others go on
        clients.pop().close()
        clients.append(connect_when_room(server.port))
        assert clients[-1].echo("in") == "in"
    finally:
        for c in clients:
            c.close()
        server.close()


def test_idle_clients_are_let_go_but_not_inside_a_long_command():
    target = Local()
    server = kybo.Server(target, "Local", port=0, idle_timeout=0.3)
    try:
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        raw.recv(4096)
        assert raw.recv(1) == b""                   # nothing sent: cut off
        raw.close()
        with kybo.connect("Local", port=server.port) as p:
            assert p.wait(1.0) == "done"            # three idle times inside one command
            time.sleep(0.6)                          # let go meanwhile ...
            assert p.echo("again") == "again"        # ... and connected anew, unnoticed
    finally:
        server.close()


@pytest.mark.parametrize("make", [
    lambda: kybo.Server(object(), port=0, max_connections=0),
    lambda: kybo.Server(object(), port=0, idle_timeout=0),
], ids=["cap", "idle"])
def test_bad_limits_are_refused(make):
    with pytest.raises(ValueError):
        make()


def test_a_connection_no_thread_can_serve_is_refused_and_the_server_goes_on(serve_rpc):
    port = serve_rpc("echo", "127.0.0.1", 0)
    with kybo.connect("ZentoServer", port=port) as served:
        served.starve()                              # no room left for another thread's stack
        try:
            with pytest.raises(ValueError, match="refused the connection: the server cannot "
                                                 "take another connection now"):
                kybo.connect("ZentoServer", port=port)
        finally:
            served.feed()
        with kybo.connect("ZentoServer", port=port) as later:
            assert later.echo("served") == "served"
        assert served.echo("still") == "still"
