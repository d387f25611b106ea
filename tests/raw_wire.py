"""Remote calls over a bare socket, for tests that need what kybo.connect does not give: a chosen
local port, a request without waiting for its reply, or a connection left silent or trickling."""
import socket
import struct

import msgpack


def request(method, *args, **kwargs):
    """One request frame: [0, msgid, method, args, kwargs]."""
    body = msgpack.packb([0, 1, method, list(args), kwargs])
    return struct.pack(">I", len(body)) + body


def connected(port, local_port=0, timeout=5.0):
    """A socket connected to 127.0.0.1:port from local_port (0: any), the announcement read."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw.bind(("127.0.0.1", local_port))
    raw.connect(("127.0.0.1", port))
    raw.settimeout(timeout)
    reply(raw)
    return raw


def reply(raw):
    """The next frame, unpacked: a reply is [1, msgid, error or None, result]."""
    length = struct.unpack(">I", exactly(raw, 4))[0]
    return msgpack.unpackb(exactly(raw, length))


def call(raw, method, *args, **kwargs):
    """(error or None, result) of one call on the socket."""
    raw.sendall(request(method, *args, **kwargs))
    _, _, error, result = reply(raw)
    return error, result


def exactly(raw, size):
    data = b""
    while len(data) < size:
        chunk = raw.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
    return data


def closed_by_server(raw, within=5.0):
    """Whether the server ends the connection within `within` seconds (after what it says)."""
    raw.settimeout(within)
    try:
        while raw.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def login_error(port, user, password, host="127.0.0.1", timeout=10.0):
    """The error text of one login from a new connection of `host`, or None when it got in."""
    raw = socket.socket()
    raw.bind((host, 0))
    raw.connect(("127.0.0.1", port))
    raw.settimeout(timeout)
    try:
        reply(raw)
        error, _ = call(raw, "login", user, password)
        return error and error[1]
    finally:
        raw.close()
