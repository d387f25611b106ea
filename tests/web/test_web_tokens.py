"""A browser session logs in to the server with a session token the server issued at the browser's
login, never with the password: it renews a dropped connection with it, logout revokes it, and a
token the server no longer takes (a new password) ends the browser session with a word why."""
import time

import pytest
from starlette.websockets import WebSocketDisconnect

from dashboard import csrf, login

PASSWORD = "pw-tokens-1"


def session_of(client):
    """The one session of a TestClient's app."""
    session, = client.app.state.sessions.of_scope("lab")
    return session


def holds(value, text, seen=None):
    """Whether the object holds the text anywhere in its attributes, items or members."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return False
    seen.add(id(value))
    if isinstance(value, str):
        return text in value
    if isinstance(value, dict):
        return any(holds(key, text, seen) or holds(item, text, seen) for key, item in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return any(holds(item, text, seen) for item in value)
    return hasattr(value, "__dict__") and holds(vars(value), text, seen)


@pytest.fixture
def account(accounts):
    """A new account of the lab's system, with PASSWORD: name."""
    name = f"tok{time.monotonic_ns() % 10**9}"
    accounts.connect().adduser(name, "lab", PASSWORD, role="user")
    return name


def test_the_session_keeps_a_token_renews_its_connection_with_it_and_logout_revokes_it(web, accounts, account):
    client = web()
    assert login(client, account, PASSWORD).status_code == 303
    with client.websocket_connect("/live") as socket:   # the feed's own connection logs in the same way
        assert socket.receive_json()["type"] == "hello"
        session = session_of(client)
        assert session.server_token.startswith("zento-session-")
        assert not holds(session, PASSWORD) and not holds(client.app.state, PASSWORD)
    admin = accounts.connect()
    for found in admin.logins():
        if found["user"] == account:
            admin.disconnect(found["host"], found["port"])
    assert client.get("/api/tasks").status_code == 200   # on a new connection, with the token
    assert account in {found["user"] for found in admin.logins()}

    token = session.server_token
    assert client.post("/logout", headers={"X-CSRF-Token": csrf(client)}).status_code == 303
    with pytest.raises(PermissionError, match="Wrong user name or password"):
        accounts.connect(account, token)


def closed_code(socket, seconds=30):
    """The close code of a live socket that the web app closes within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.receive_json()
        except WebSocketDisconnect as closed:
            return closed.code
    raise AssertionError(f"the socket stayed open for {seconds} s")


@pytest.mark.parametrize("change, tab", [
    (lambda accounts, name: accounts.connect(name, PASSWORD).passwd(PASSWORD, "pw-tokens-2"), True),
    (lambda accounts, name: accounts.connect().setpasswd(name, "pw-tokens-3"), False),
], ids=["passwd, a tab open", "setpasswd, then a request"])
def test_a_new_password_ends_the_browser_session_with_a_word_why(web, accounts, account, change, tab):
    client = web()
    assert login(client, account, PASSWORD).status_code == 303
    assert client.get("/api/tasks").status_code == 200
    if tab:
        with client.websocket_connect("/live") as socket:
            socket.receive_json()
            change(accounts, account)
            assert closed_code(socket) == 4401
    else:
        change(accounts, account)
    assert client.get("/api/tasks").status_code == 401
    page = client.get("/login")
    assert page.status_code == 200 and "no longer accepts your session" in page.text
    assert "zento_session=" in page.headers["set-cookie"]   # the cookie is dropped
    assert "no longer accepts" not in client.get("/login").text   # said once
