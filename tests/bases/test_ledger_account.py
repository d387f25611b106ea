import hashlib
import sqlite3
import threading
import time

import pytest

from orvane.bases.ledger import DataBase, ZentoAccount

QUOTED = "o'brien'; DROP TABLE user; --"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


@pytest.fixture
def db(tmp_path):
    return DataBase(tmp_path)


@pytest.fixture
def acc(tmp_path, db):
    return ZentoAccount(tmp_path, db)


@pytest.fixture
def reader(tmp_path, db):
    con = sqlite3.connect(tmp_path / "checkpoint.db")
    yield con
    con.close()


def test_fresh_account_has_the_shared_queues_and_no_user(acc, tmp_path):
    queues = acc.msgqueue("all")
    assert list(queues) == ["admin", "runtime", "profile", "memory"]
    assert queues["admin"].maxlen == 100 and queues["runtime"] == {}
    assert acc.msgqueue("admin") is queues["admin"]
    assert acc.registry("all") == {} and acc.connection == {}
    assert acc.home == tmp_path
    for lookup in (lambda: acc.msgqueue("bob"), lambda: acc.registry("sys")):
        with pytest.raises(KeyError):
            lookup()
    with pytest.raises(LookupError, match='^User "bob" not found, signup first!$'):
        acc.verify("bob")


def pbkdf2(password, stored):
    """Whether `stored` is our salted form of `password`, checked by an independent PBKDF2."""
    scheme, iterations, salt, digest = stored.split("$")
    return scheme == "pbkdf2-sha256" and int(iterations) >= 50000 and len(salt) == 32 and \
        hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt),
                            int(iterations)).hex() == digest


def stored(reader, user):
    return reader.execute("SELECT PASSWORD FROM user WHERE USER = ?", (user,)).fetchone()[0]


@pytest.mark.parametrize("name", ["alice", QUOTED, 'say "hi"'])
def test_signup_stores_salted_hashes_and_finds_exact_names_only(acc, reader, name):
    assert acc.signup(name, "pw", email="a@b.c") == f"{name} created successfully!"
    assert acc.signup(name, "other") == f"User {name} found!"
    assert acc.signup(name.upper()) == f"{name.upper()} created successfully!"
    rows = reader.execute("SELECT UID, USER, PASSWORD, SYSTEM, EMAIL, STATUS FROM user").fetchall()
    assert rows[0][:2] == (md5(name), name) and rows[0][3:] == ("", "a@b.c", "alive")
    assert pbkdf2("pw", rows[0][2])
    assert rows[1][1] == name.upper() and pbkdf2("907158", rows[1][2])
    assert len(rows) == 2
    assert reader.execute("SELECT count(*) FROM role").fetchone() == (3,)


def test_same_password_is_stored_differently_for_each_user(acc, reader):
    acc.signup("u1", "shared")
    acc.signup("u2", "shared")
    assert stored(reader, "u1") != stored(reader, "u2")
    assert all(pbkdf2("shared", stored(reader, u)) for u in ("u1", "u2"))


@pytest.fixture
def legacy(acc, db, reader):
    """An account of an earlier version: its password stored as the unsalted MD5 digest."""
    db.insert([md5("old"), "old", md5("pw"), "lab", "o@b.c", "alive", "then"], "user")
    return "old"


def test_an_old_digest_still_verifies_and_is_stored_anew(acc, reader, legacy):
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        acc.verify(legacy, "bad")
    assert stored(reader, legacy) == md5("pw")          # a wrong password upgrades nothing
    assert acc.verify(legacy, "pw") == "lab"
    upgraded = stored(reader, legacy)
    assert pbkdf2("pw", upgraded)
    assert acc.verify(legacy, "pw") == "lab"
    assert stored(reader, legacy) == upgraded           # stored once, not on every login


def test_passwd_needs_the_present_password(acc, reader, legacy):
    acc.signup("gina", "first")
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        acc.passwd("gina", "wrong", "second")
    with pytest.raises(LookupError, match='^User "nobody" not found, signup first!$'):
        acc.passwd("nobody", "first", "second")
    assert pbkdf2("first", stored(reader, "gina"))
    assert acc.passwd("gina", "first", "second") == "Password of gina changed successfully!"
    assert pbkdf2("second", stored(reader, "gina"))
    assert acc.passwd(legacy, "pw", "new") == "Password of old changed successfully!"
    assert pbkdf2("new", stored(reader, legacy))
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        acc.verify(legacy, "pw")


def test_verify_checks_password_and_system_and_ignores_case(acc):
    acc.signup("Carol", "pw")
    with pytest.raises(PermissionError, match="^Carol not attached to any system!$"):
        acc.verify("Carol", "pw")
    assert acc.attach("carol", "lab") == "carol attached to lab successfully!"
    with pytest.raises(PermissionError, match="^Wrong password!$"):
        acc.verify("Carol", "bad")
    assert acc.verify("CAROL", "pw") == "lab"


def test_names_with_like_wildcards_are_found_as_written(acc):
    for name, password in [("axb", "pw-x"), ("a_b", "pw-u"), ("100%", "pw-p")]:
        acc.signup(name, password)
        acc.attach(name, "lab")
    assert acc.verify("a_b", "pw-u") == "lab" and acc.verify("100%", "pw-p") == "lab"
    for pattern in ["a%", "%", "_xb", "100_"]:
        with pytest.raises(LookupError, match="not found"):
            acc.verify(pattern, "pw-x")
    assert acc.signup("a_b") == "User a_b found!" and acc.mount("lab") == "lab mounted successfully!"
    assert acc.mount("l_b") == "l_b mounted successfully!" and acc.mount("l%") == "l% mounted successfully!"


@pytest.mark.parametrize("name", ["fridge", QUOTED])
def test_mount_writes_each_system_once(acc, reader, name):
    assert acc.mount(name) == f"{name} mounted successfully!"
    assert acc.mount(name.upper(), SID="x") == f"System {name.upper()} found!"
    assert acc.mount("other", SID=42, maker="acme", status="off") == "other mounted successfully!"
    rows = reader.execute("SELECT SID, SYSTEM, MAKER, STATUS FROM sysm").fetchall()
    assert rows == [(md5(name), name, "velst", "in use"), (md5("42"), "other", "acme", "off")]


@pytest.mark.parametrize("system", ["", "..", "a/b", "../../etc"])
def test_attach_refuses_systems_that_are_no_file_name(acc, reader, system):
    acc.signup("dave")
    reply = acc.attach("dave", system)
    assert reply.startswith(f"Failed to attach dave to {system}: Invalid system name")
    assert reader.execute("SELECT SYSTEM FROM user").fetchone() == ("",)


def test_attach_of_unknown_user_and_account_without_database(tmp_path):
    acc = ZentoAccount(tmp_path, DataBase(tmp_path))
    assert acc.attach("nobody", "lab") == 'Failed to attach nobody to lab: User "nobody" not found!'
    bare = ZentoAccount(tmp_path)
    assert bare.db is None
    assert bare.mount("lab").startswith("Failed to mount system[lab]: ")
    assert bare.attach("u", "lab").startswith("Failed to attach u to lab: ")
    for call in (lambda: bare.signup("u"), lambda: bare.verify("u"), lambda: bare.login("u")):
        with pytest.raises(AttributeError):
            call()


def test_database_failures_come_back_as_text(tmp_path, db, reader):
    acc = ZentoAccount(tmp_path, db)
    acc.signup("erin")
    reader.execute("DROP TABLE uinr")
    reader.execute("DROP TABLE user")
    reader.commit()
    assert acc.signup("frank") == "SQL: no such table: user!"
    assert acc.mount("lab") == "lab mounted successfully!"


def test_authorize_wants_a_logged_in_host_port_pair(acc):
    with pytest.raises(PermissionError, match="^Please login first!$"):
        acc.authorize("submit", ("127.0.0.1", 5000))
    with pytest.raises(ValueError, match="pair"):
        acc.authorize("submit", ("127.0.0.1",))
    with pytest.raises(TypeError, match="Argument 'address' has incorrect type"):
        acc.authorize("submit", "127.0.0.1:5000")


def test_message_queues_keep_the_newest_hundred_across_threads(acc):
    queue = acc.msgqueue("admin")
    seen = []

    def write(k):
        for i in range(500):
            queue.append((k, i))

    def read():
        for _ in range(500):
            seen.append(len(list(queue)))

    threads = [threading.Thread(target=write, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(queue) == 100 and max(seen) <= 100
    queue.append("last")
    assert queue[-1] == "last" and len(queue) == 100


def test_concurrent_signups_and_selects_lose_no_row(acc, db, reader):
    stop = time.monotonic() + 2.0
    created = [[] for _ in range(8)]
    errors = []

    def work(k):
        i = 0
        try:
            while time.monotonic() < stop:
                name = f"u{k}'{i}"
                assert acc.signup(name) == f"{name} created successfully!"
                # A name every thread races for: created once, found by the others.
                assert acc.signup(f"shared{i}") in (f"shared{i} created successfully!",
                                                    f"User shared{i} found!")
                assert db.select(["USER"], [name], ["USER"], "user", fuzzy=False) == [(name,)]
                created[k].append(name)
                i += 1
        except Exception as error:  # reported below with the thread's context
            errors.append(repr(error))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    names = {r[0] for r in reader.execute("SELECT USER FROM user WHERE USER LIKE 'u%'")}
    assert names == {n for rows in created for n in rows}
    shared = reader.execute("SELECT count(*), count(DISTINCT USER) FROM user WHERE USER LIKE 'shared%'")
    count, distinct = shared.fetchone()
    assert count == distinct == max(len(rows) for rows in created)


def test_arguments_of_the_wrong_kind_are_type_errors(acc):
    with pytest.raises(TypeError, match="Argument 'user' has incorrect type"):
        acc.signup(None)
    with pytest.raises(TypeError, match="Argument 'system' has incorrect type"):
        acc.attach("u", 1)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        acc.mount()
