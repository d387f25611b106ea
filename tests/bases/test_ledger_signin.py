import pytest

from orvane.bases.ledger import DataBase, ZentoAccount
from orvane.bases.paramtree import ZentoRegistry

NAME = "o'neil"

needs_load = pytest.mark.skipif(not hasattr(ZentoRegistry, "load"),
                                reason="the registry cannot load checkpoints yet")


@pytest.fixture
def acc(tmp_path):
    acc = ZentoAccount(str(tmp_path), DataBase(tmp_path))
    acc.signup(NAME, "pw")
    return acc


@pytest.mark.parametrize("user, password, kind, message", [
    ("nobody", "pw", LookupError, 'User "nobody" not found, signup first!'),
    (NAME, "bad", PermissionError, "Wrong password!"),
    (NAME, "pw", PermissionError, f"{NAME} not attached to any system!"),
])
def test_failed_login_changes_nothing(acc, user, password, kind, message):
    with pytest.raises(kind) as caught:
        acc.login(user, password, ("h", 1))
    assert caught.value.args == (message,)
    assert acc.connection == {} and list(acc.msgqueue("all")) == ["admin", "runtime", "profile",
                                                                 "memory"]
    with pytest.raises(PermissionError, match="^Please login first!$"):
        acc.authorize("submit", ("h", 1))


@needs_load
def test_logins_share_queue_and_registry_until_attach_asks_for_a_new_login(acc, tmp_path):
    acc.attach(NAME, "sys.v2")
    assert acc.login(NAME, "pw", ("h", 1)).startswith(f"LOGINED[{NAME}], ")
    queue, registry = acc.msgqueue(NAME), acc.registry("sys.v2")
    assert queue.maxlen == 100
    queue.append("kept")
    acc.login(NAME, "pw", ["h", 2])
    assert acc.connection == {("h", 1): (NAME, "sys.v2"), ("h", 2): (NAME, "sys.v2")}
    assert acc.msgqueue(NAME) is queue and list(queue) == ["kept"]
    assert acc.registry("sys.v2") is registry
    assert (tmp_path / "cfg").is_dir()
    for address in [("h", 1), ["h", 2]]:
        assert acc.authorize("anything", address) is None
    with pytest.raises(PermissionError):
        acc.authorize("submit", ("h", 3))

    assert acc.attach(NAME, "other") == "Please login again to make it work!"
    assert acc.connection == {("h", 2): (NAME, "sys.v2")}
    assert NAME not in acc.msgqueue("all") and acc.registry("all") == {}
    with pytest.raises(PermissionError):
        acc.authorize("submit", ("h", 1))
    acc.login(NAME, "pw", ("h", 1))
    assert acc.connection[("h", 1)] == (NAME, "other")
    assert set(acc.registry("all")) == {"other"}


def test_login_refuses_a_stored_system_that_is_no_file_name(acc, tmp_path):
    db = acc.db
    db.replace(1, ["SYSTEM"], ["../../outside"], "user")
    with pytest.raises(ValueError, match="Invalid system name"):
        acc.login(NAME, "pw", ("h", 1))
    assert acc.connection == {} and acc.registry("all") == {}
    assert not (tmp_path.parent / "outside.ckpt").exists()
