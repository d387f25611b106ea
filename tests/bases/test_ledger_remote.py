"""Remote database mode end to end: a DataBase given a non-loopback address forwards its
statements to the database service there. The service runs on a test host of our own: a network
namespace joined to ours by a veth pair with private addresses, removed again afterwards."""
import hashlib
import os
import shutil
import sqlite3
import subprocess

import pytest

import kybo
from orvane.bases import ledger
from orvane.bases.ledger import DataBase, ZentoAccount

SUBNET = f"10.231.{os.getpid() % 250 + 1}"
OURS, THEIRS = f"{SUBNET}.1", f"{SUBNET}.2"
NAMESPACE = f"orvrpc{os.getpid()}"
LINK = f"orv{os.getpid() % 100000}"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def test_host():
    if os.geteuid() != 0:
        pytest.skip("making a network namespace needs root")
    if shutil.which("ip") is None or ip("netns", "list", check=False).returncode != 0:
        pytest.skip("`ip netns` is not available")
    if SUBNET + "." in ip("-4", "route").stdout:
        pytest.skip(f"{SUBNET}.0/30 is in use on this machine")
    made = ip("netns", "add", NAMESPACE, check=False)
    if made.returncode != 0:
        pytest.skip(f"cannot make a network namespace: {made.stderr.strip()}")
    try:
        ip("link", "add", LINK + "h", "type", "veth", "peer", "name", LINK + "n")
        ip("link", "set", LINK + "n", "netns", NAMESPACE)
        ip("addr", "add", OURS + "/30", "dev", LINK + "h")
        ip("link", "set", LINK + "h", "up")
        ip("-n", NAMESPACE, "addr", "add", THEIRS + "/30", "dev", LINK + "n")
        ip("-n", NAMESPACE, "link", "set", LINK + "n", "up")
        ip("-n", NAMESPACE, "link", "set", "lo", "up")
        yield ("ip", "netns", "exec", NAMESPACE)
    finally:
        ip("netns", "del", NAMESPACE, check=False)          # takes the veth pair with it
        ip("link", "del", LINK + "h", check=False)


@pytest.fixture(scope="module")
def server_home(test_host, serve_rpc, tmp_path_factory):
    home = tmp_path_factory.mktemp("server")
    assert serve_rpc("database", THEIRS, 2088, home, prefix=test_host) == 2088
    return home


def task_row(tid, name):
    return [tid, name, "u", 1, "s", "Pending", "f", "d", "c", "", ""]


def test_statements_travel_to_the_remote_database(server_home, tmp_path):
    db = DataBase(tmp_path, THEIRS)
    assert isinstance(db.sqlsrv, kybo.Proxy)
    db.insert(task_row(7, "remote"))
    db.insert(task_row(8, "o'brien"))
    assert db.select(["TID", "NAME"], ["7"]) == [(7, "remote")]
    db.replace(2, ["STATUS"], ["Finished"])
    assert db.execute("SELECT NAME, STATUS FROM task WHERE TID = ?", [8]) == [("o'brien", "Finished")]
    assert db.delete(1, "task") == "Record[1] from Table[task] deleted successfully!"
    # The rows are in the server's file, and nothing was made here.
    with sqlite3.connect(server_home / "checkpoint.db") as reader:
        assert reader.execute("SELECT TID, STATUS FROM task").fetchall() == [(8, "Finished")]
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(RuntimeError, match="^SQL: no such table: nowhere$"):
        db.execute("SELECT * FROM nowhere")


def test_an_old_account_is_upgraded_through_the_remote_database(server_home, tmp_path):
    db = DataBase(tmp_path, THEIRS)
    digest = hashlib.md5(b"pw").hexdigest()
    db.insert([hashlib.md5(b"old").hexdigest(), "old", digest, "lab", "e", "alive", "then"], "user")
    assert ZentoAccount(tmp_path, db).verify("old", "pw") == "lab"
    with sqlite3.connect(server_home / "checkpoint.db") as reader:
        (stored,) = reader.execute("SELECT PASSWORD FROM user WHERE USER = 'old'").fetchone()
    assert stored.startswith("pbkdf2-sha256$")


def test_no_server_at_a_non_loopback_address_means_the_local_file(test_host, tmp_path):
    db = DataBase(tmp_path, OURS)          # our own end of the link: nothing serves there
    assert isinstance(db.sqlsrv, ledger.Connection)
    assert (tmp_path / "checkpoint.db").exists()
