"""Remote calls over TLS: certificates made here, real handshakes over 127.0.0.1, and the
limits of plain connections holding over TLS ones."""
import multiprocessing
import socket
import ssl
import struct
import time

import numpy as np
import pytest

import kybo
from pki import Pki
from raw_wire import closed_by_server


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    made = Pki(tmp_path_factory.mktemp("pki"))
    made.ca = made.issue("lab-ca", ca=True)
    made.stranger = made.issue("stranger-ca", ca=True)
    made.server = made.issue("server", made.ca, dns=["localhost"], ips=["127.0.0.1"])
    made.by_name_only = made.issue("by-name", made.ca, dns=["localhost"])
    made.self_signed = made.issue("self-signed", dns=["localhost"], ips=["127.0.0.1"])
    made.client = made.issue("client", made.ca)
    made.stranger_client = made.issue("stranger-client", made.stranger)
    return made


class Echo:
    def echo(self, value):
        return value

    def array(self, size):
        return np.arange(size, dtype=np.uint8)

    def who(self):
        return kybo.client()


def serve(files, **options):
    return kybo.Server(Echo(), "Echo", port=0, certfile=files[0], keyfile=files[1], **options)


def connect(server, cafile, host="127.0.0.1", **options):
    return kybo.connect("Echo", host=host, port=server.port, cafile=cafile, **options)


@pytest.fixture(scope="module")
def server(pki):
    with serve(pki.server) as running:
        yield running


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_calls_round_trip_over_tls(server, pki, host):
    with connect(server, pki.ca[0], host) as p:
        value = {"text": "grüße", "pair": (1, None), "array": np.arange(6.0).reshape(2, 3)}
        back = p.echo(value)
        assert back["text"] == "grüße" and back["pair"] == (1, None)
        assert np.array_equal(back["array"], value["array"])
        large = p.array(8 << 20)                     # many TLS records, partial writes
        assert large.shape == (8 << 20,) and large[-1] == 255
        assert p.who()["host"] == "127.0.0.1"


def test_an_independent_tls_client_verifies_the_server_and_reads_the_announcement(server, pki):
    context = ssl.create_default_context(cafile=pki.ca[0])
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")
            hello = tls.recv(4096)
    assert hello[4:] == b"\x93\x02\xa4Echo\x01"         # [2, "Echo", 1]


@pytest.mark.parametrize("served, wrong, message, right", [
    ("server", {"cafile": "stranger"}, "unable to get local issuer certificate",
     {"cafile": "ca"}),
    ("by_name_only", {"cafile": "ca"}, "IP address mismatch",
     {"cafile": "ca", "host": "localhost"}),
    ("self_signed", {"cafile": "ca"}, "self-signed certificate",
     {"cafile": "self_signed"}),
], ids=["other-ca", "other-name", "self-signed"])
def test_a_client_refuses_a_server_it_cannot_verify(pki, served, wrong, message, right):
    def files(options):
        return {**options, "cafile": getattr(pki, options["cafile"])[0]}

    with serve(getattr(pki, served)) as running:
        with pytest.raises(ValueError, match=f"cannot reach Echo at .*certificate verify failed "
                                             f".*{message}"):
            connect(running, **files(wrong))
        with connect(running, **files(right)) as p:      # the server goes on serving
            assert p.echo("trusted") == "trusted"


def client_hello():
    """The first flight of a standard TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    context = ssl.create_default_context()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def test_clients_without_tls_are_turned_away_alone(pki):
    with serve(pki.server, idle_timeout=0.5) as running:
        started = time.monotonic()
        with pytest.raises(ValueError, match=f"cannot reach Echo at 127.0.0.1:{running.port}: the server "
                                             "expects TLS: give cafile"):
            kybo.connect("Echo", port=running.port, timeout=10)   # it asks, once nothing is announced
        assert time.monotonic() - started < 2
        request = b"\x95\x00\x01\xa4echo\x91\xa2hi\x80"
        silent = socket.create_connection(("127.0.0.1", running.port))
        plain = socket.create_connection(("127.0.0.1", running.port))
        plain.sendall(struct.pack(">I", len(request)) + request)
        plain.settimeout(5)
        assert b"the server expects TLS" in plain.recv(4096)      # told, in a plain frame
        plain.settimeout(None)
        trickle = socket.create_connection(("127.0.0.1", running.port))
        cut_off = None
        started = time.monotonic()
        for byte in client_hello():             # never idle, never done: the handshake's limit
            try:
                trickle.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                cut_off = time.monotonic() - started
                break
            time.sleep(0.1)
        assert cut_off is not None and cut_off < 3
        for raw in (silent, plain, trickle):
            assert closed_by_server(raw)
            raw.close()
        with connect(running, pki.ca[0]) as p:
            assert p.echo("served") == "served"


def test_a_tls_client_of_a_plain_server_is_told_so(pki):
    with kybo.Server(Echo(), "Echo", port=0) as plain:
        with pytest.raises(ValueError, match="the server answers without TLS"):
            connect(plain, pki.ca[0])


@pytest.mark.parametrize("shown, message", [
    (None, "certificate required"),
    ("stranger_client", "unknown ca"),
    ("client", None),
], ids=["none", "other-ca", "trusted"])
def test_a_server_naming_a_ca_serves_only_clients_it_issued_for(pki, shown, message):
    with serve(pki.server, cafile=pki.ca[0]) as running:
        files = getattr(pki, shown) if shown else (None, None)
        if message:
            with pytest.raises(ValueError, match=f"cannot reach Echo at .*{message}"):
                connect(running, pki.ca[0], certfile=files[0], keyfile=files[1])
        with connect(running, pki.ca[0], certfile=pki.client[0], keyfile=pki.client[1]) as p:
            assert p.echo("issued") == "issued"


def test_frame_limit_over_tls(pki, tmp_path):
    combined = tmp_path / "server.pem"               # the key in the certificate's file
    combined.write_bytes(pki.server[0].read_bytes() + pki.server[1].read_bytes())
    with serve((combined, None), max_frame=4096) as running, connect(running, pki.ca[0]) as p:
        with pytest.raises(ValueError, match="exceeds the limit of 4096"):
            p.array(5000)                       # the reply would be too long
        who = p.who()
        with pytest.raises(ValueError, match="exceeds the limit of 4096"):
            p.echo(b"x" * 50000)                # refused unread, over several records
        assert p.echo("same connection") == "same connection"
        assert p.who() == who


def test_connection_cap_and_idle_limit_over_tls(pki):
    with serve(pki.server, max_connections=2, idle_timeout=0.5) as running:
        clients = [connect(running, pki.ca[0]) for _ in range(2)]
        try:
            with pytest.raises(ValueError, match="refused the connection: the server serves 2 "
                                                 "connections already"):
                connect(running, pki.ca[0])
            first = clients[0].who()
            time.sleep(1.0)                      # both let go meanwhile ...
            assert clients[0].who() != first     # ... and connected anew, unnoticed
            assert clients[1].echo("again") == "again"
        finally:
            for c in clients:
                c.close()


def test_silent_sockets_keep_no_tls_client_out(pki):
    # the server's CA asks every client for a certificate: a handshake is the costliest wait
    with serve(pki.server, cafile=pki.ca[0], login_timeout=5.0, anonymous_connections=4) as running:
        silent = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(12)]
        try:
            with connect(running, pki.ca[0], certfile=pki.client[0], keyfile=pki.client[1]) as p:
                assert p.echo("in") == "in"          # the oldest silent ones made room
            assert sum(closed_by_server(raw, 0.5) for raw in silent) >= 9
        finally:
            for raw in silent:
                raw.close()


def ask_from_child(proxy, answers):
    answers.put(proxy.who())


def test_a_forked_child_opens_its_own_tls_connection(server, pki):
    with connect(server, pki.ca[0]) as p:
        mine = p.who()
        fork = multiprocessing.get_context("fork")
        answers = fork.Queue()
        child = fork.Process(target=ask_from_child, args=(p, answers))
        child.start()
        assert answers.get(timeout=10)["port"] != mine["port"]
        child.join(10)
        assert child.exitcode == 0
        assert p.who() == mine                   # the parent's TLS stream is undisturbed


@pytest.mark.parametrize("host, tls, warned", [
    ("0.0.0.0", False, True), ("127.0.0.1", False, False), ("0.0.0.0", True, False),
])
def test_listening_beyond_the_loopback_without_tls_is_warned_about(logged, pki, host, tls, warned):
    files = pki.server if tls else (None, None)
    with kybo.Server(Echo(), "Echo", host=host, port=0, certfile=files[0], keyfile=files[1]):
        pass
    assert (".Server] [warning]" in logged() and "without TLS: anyone who can reach this address "
            "can call its commands" in logged()) == warned


@pytest.mark.parametrize("make, message", [
    (lambda p: kybo.Server(Echo(), port=0, keyfile=p.server[1]), "server needs a certificate"),
    (lambda p: kybo.Server(Echo(), port=0, cafile=p.ca[0]), "server needs a certificate"),
    (lambda p: kybo.Server(Echo(), port=0, certfile=p.server[0], keyfile=p.client[1]),
     "cannot use the key file .*client.key: key values mismatch"),
    (lambda p: kybo.Server(Echo(), port=0, certfile=p.directory / "missing.crt"),
     "missing.crt: No such file"),
    (lambda p: kybo.Server(Echo(), port=0, certfile=p.server[1], keyfile=p.server[1]),
     "cannot use the certificate file"),
    (lambda p: kybo.connect("Echo", port=1, certfile=p.client[0], keyfile=p.client[1]),
     "client needs a CA file"),
    (lambda p: kybo.connect("Echo", port=1, cafile=p.ca[0], keyfile=p.client[1]),
     "key file needs its certificate"),
    (lambda p: kybo.connect("Echo", port=1, cafile=p.server[1]), "cannot use the CA file"),
], ids=["key-alone", "ca-alone", "other-key", "missing", "not-a-certificate", "client-no-ca",
        "client-key-alone", "ca-not-a-certificate"])
def test_unusable_tls_settings_are_refused_before_any_connection(pki, make, message):
    with pytest.raises(ValueError, match=message):
        make(pki)
