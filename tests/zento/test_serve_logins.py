"""Logins on the real `zento serve`, tried as a hostile local user would: a login lives and dies
with its connection, sockets that never log in keep no one out, guessing passwords is slow and
says nothing of which accounts exist, and a session token stands in for the password."""
import socket
import sqlite3
import time

import kybo
import pytest

from raw_wire import call, closed_by_server, connected, login_error, reply, request
from serving import ADMIN_PASSWORD, wait_until

WRONG = "Wrong user name or password!"


def live_logins(admin):
    return {(login["user"], login["port"]) for login in admin.logins()}


def reconnected(port, local_port):
    """A connection from local_port once that address is free again (the server closed its
    side), or None."""
    try:
        return connected(port, local_port=local_port)
    except OSError:
        return None


def test_a_login_ends_with_its_connection_and_its_address_inherits_nothing(lab):
    admin = lab.connect()
    first = connected(lab.port)
    port = first.getsockname()[1]
    assert call(first, "login", "admin", ADMIN_PASSWORD)[1].startswith("LOGINED[admin]")
    first.close()
    again = wait_until(lambda: reconnected(lab.port, port), 10, "the address of the closed connection")
    error, _ = call(again, "system", "self")               # the very address the administrator had
    assert error == ["PermissionError", "Please login first!"]
    error, _ = call(again, "adduser", "intruder", "lab", "x", "admin")
    assert error[0] == "PermissionError"
    again.close()
    assert admin.select(["user"], ["intruder"], ["user"], "user") == []
    assert ("admin", port) not in live_logins(admin)


def test_closed_sessions_leave_no_bindings_and_an_administrator_lists_and_ends_logins(lab):
    admin = lab.connect()
    admin.adduser("ursula", "lab", "pw-u")
    for _ in range(20):
        with kybo.connect("ZentoServer", port=lab.port) as gone:
            gone.login("ursula", "pw-u")
    ursula = lab.connect("ursula", "pw-u")
    wait_until(lambda: [login["user"] for login in admin.logins()].count("ursula") == 1, 10)
    bound = {(host, port) for host, port in admin.system("all")}   # the account manager's table
    assert bound == {(login["host"], login["port"]) for login in admin.logins()}
    (mine,) = [login for login in admin.logins() if login["user"] == "ursula"]
    assert set(mine) == {"user", "host", "port", "since", "last"} and mine["host"] == "127.0.0.1"
    assert admin.disconnect(mine["host"], mine["port"]).startswith("ended the login of ursula")
    with pytest.raises(PermissionError, match="Please login first!"):
        ursula.system("self")                            # connected anew, as nobody
    with pytest.raises(LookupError, match="no login at 127.0.0.1:1"):
        admin.disconnect("127.0.0.1", 1)
    with pytest.raises(PermissionError, match="'logins' is refused for role 'user'"):
        lab.connect("ursula", "pw-u").logins()


def quick_logins_config(tmp_path, **server):
    config = tmp_path / "zento.toml"
    config.write_text("[server]\n" + "".join(f"{key} = {value!r}\n" for key, value in server.items()))
    return str(config)


def test_sockets_that_never_log_in_keep_no_one_out(serve, tmp_path):
    served = serve("lab", "--config", quick_logins_config(tmp_path, login_timeout=1.0,
                                                             anonymous_connections=8, max_connections=4))
    silent = [socket.create_connection(("127.0.0.1", served.port)) for _ in range(40)]
    trickling = [connected(served.port) for _ in range(4)]
    helping = connected(served.port)
    started = time.monotonic()
    message = request("help", "query")
    for count in range(12):                              # a byte now and then, and help calls
        for raw in trickling:
            try:
                raw.sendall(message[count:count + 1])
            except OSError:
                pass
        try:
            call(helping, "help", "query")
        except OSError:
            break
        time.sleep(0.1)
    admin = served.connect()                             # a password gets in past all of them
    assert admin.system("self") == "admin"
    for raw in silent + trickling + [helping]:
        assert closed_by_server(raw, 3)
        raw.close()
    assert time.monotonic() - started < 5


def test_an_unknown_name_and_a_wrong_password_look_alike(lab):
    admin = lab.connect()
    admin.adduser("victor", "lab", "pw-v")
    with kybo.connect("ZentoServer", port=lab.port) as stranger:
        for user in ("victor", "nobody"):
            with pytest.raises(PermissionError) as refused:
                stranger.login(user, "not it")
            assert str(refused.value) == WRONG


def test_guesses_back_off_and_the_owner_still_gets_in_from_another_address(serve):
    served = serve()
    admin = served.connect()
    admin.adduser("olga", "lab", "pw-o")
    answers = [login_error(served.port, "olga", f"guess-{n}") for n in range(12)]
    assert answers[:5] == [WRONG] * 5                   # a few mistakes cost nothing
    waits = [answer for answer in answers[5:] if answer != WRONG]
    assert waits and all("too many failed logins" in answer for answer in waits)
    owner = login_error(served.port, "olga", "pw-o", host="127.0.0.2")
    if owner is not None:                                # the delay of the name: wait it out, once
        seconds = float(owner.split("try again in ")[1].split(" s")[0])
        time.sleep(seconds + 0.1)
        owner = login_error(served.port, "olga", "pw-o", host="127.0.0.2")
    assert owner is None
    # the same holds for a name that has no account: nothing tells the two apart
    answers = [login_error(served.port, "nobody", f"guess-{n}") for n in range(12)]
    assert answers[:5] == [WRONG] * 5 and any("too many failed logins" in a for a in answers[5:])


def test_a_session_token_logs_in_later_connections_until_it_is_revoked(lab):
    admin = lab.connect()
    admin.adduser("tomas", "lab", "pw-t")
    tomas = lab.connect("tomas", "pw-t")
    issued = tomas.token()
    assert set(issued) == {"token", "user", "expires"} and issued["user"] == "tomas"
    with sqlite3.connect(lab.home / "checkpoint.db") as db:
        stored = db.execute("SELECT * FROM session WHERE USER = 'tomas'").fetchall()
    assert stored and issued["token"] not in str(stored)             # kept hashed only
    with kybo.connect("ZentoServer", port=lab.port) as later:
        assert later.login("TOMAS", issued["token"]).startswith("LOGINED[tomas]")   # in place of the password
        assert later.system("self") == "tomas"
        with pytest.raises(PermissionError, match="a session token cannot issue another"):
            later.token()
        assert later.logout() == "logged out"
        with pytest.raises(PermissionError, match="Please login first!"):
            later.system("self")
        with pytest.raises(PermissionError, match=WRONG):
            later.login("tomas", issued["token"])          # revoked
        second = tomas.token()["token"]
        later.login("tomas", second)
        assert tomas.passwd("pw-t", "pw-t2") == "Password of tomas changed successfully!"
        assert tomas.system("self") == "tomas"             # the connection that changed it stays in
        with pytest.raises(PermissionError, match="Please login first!"):
            later.system("self")                           # a revoked token keeps no connection logged in
        with pytest.raises(PermissionError, match=WRONG):
            later.login("tomas", second)                   # a new password revokes every token
        with pytest.raises(PermissionError, match=WRONG):
            later.login("tomas", "pw-t")
        assert later.login("tomas", "pw-t2").startswith("LOGINED[tomas]")


def test_passwords_change_with_the_present_one_and_an_administrator_resets_them(lab):
    admin = lab.connect()
    admin.adduser("paula", "lab", "pw-p")
    paula = lab.connect("paula", "pw-p")
    with pytest.raises(PermissionError, match="Wrong password!"):
        paula.passwd("not it", "new")
    with pytest.raises(ValueError, match="a password is required"):
        paula.passwd("pw-p", "")
    with pytest.raises(PermissionError, match="'setpasswd' is refused for role 'user'"):
        paula.setpasswd("admin", "mine now")
    assert admin.setpasswd("PAULA", "reset-pw") == "Password of paula reset!"
    assert lab.connect("paula", "reset-pw").system("self") == "paula"
    with pytest.raises(LookupError, match="no account 'nobody'"):
        admin.setpasswd("nobody", "x")


def test_every_spelling_of_a_name_is_the_one_account(lab):
    admin = lab.connect()
    admin.adduser("Carla", "lab", "pw-c")
    spellings = [lab.connect(name, "pw-c") for name in ("carla", "CARLA", "Carla", "cArLa")]
    assert {client.system("self") for client in spellings} == {"Carla"}
    assert "CARLA" not in admin.msgqueue("all") and "carla" not in admin.msgqueue("all")
    tid = spellings[1].submit({"experiment": "rabi", "amplitudes": {"points": 5}})
    assert admin.journal(tid)["user"] == "Carla"
    assert spellings[2].msgqueue() == spellings[3].msgqueue() and spellings[0].msgqueue()
    assert spellings[3].whoami()["role"] == "user"


def test_the_command_line_stores_a_token_never_the_password(lab, tmp_path, monkeypatch):
    from zento.client.cli import main

    lab.connect().adduser("cleo", "lab", "pw-secret")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    for name in ("ZENTO_USER", "ZENTO_PASSWORD"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr("sys.stdin", __import__("io").StringIO("pw-secret\n"))
    assert main(["login", "--port", str(lab.port), "--user", "cleo", "--password-stdin"]) == 0
    stored = (tmp_path / "config" / "zento" / "credentials.json").read_text()
    assert "pw-secret" not in stored and '"token"' in stored
    assert main(["queue", "--port", str(lab.port), "--json"]) == 0   # logs in with the token
    monkeypatch.setenv("ZENTO_USER", "cleo")
    monkeypatch.setenv("ZENTO_PASSWORD", "pw-secret")
    assert main(["queue", "--port", str(lab.port), "--json"]) == 0   # the password still works
