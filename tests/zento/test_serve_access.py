"""Who may call what on the real `zento serve`: nothing before login, admin commands for the
administrator only, reading for guests, and a user's commands kept to the user's own system, tasks
and messages. A refused command changes nothing."""
import pytest

from serving import ended
from zento.server.commands import DECLARED
from zento.server.gate import Gate

ADMIN_COMMANDS = ["shutdown", "reboot", "restart", "suspend", "resume", "adduser", "signup", "mount",
                  "attach", "grant", "users", "deluser", "log", "reload", "alter", "insert", "replace", "select",
                  "execute", "memory", "free", "declare", "log_tail", "setpasswd", "logins", "disconnect"]
WRITE_COMMANDS = ["submit", "cancel", "create", "remove", "clear", "update", "delete", "setlink", "checkpoint",
                  "restore", "addroutine", "droproutine", "runroutine", "addschedule", "pauseschedule", "dropschedule"]
OPEN_COMMANDS = {"login", "help", "commands"}
READ_COMMANDS = sorted(Gate.COMMANDS - set(ADMIN_COMMANDS) - set(WRITE_COMMANDS) - OPEN_COMMANDS)


@pytest.fixture(scope="module")
def accounts(lab):
    admin = lab.connect()
    admin.adduser("ursula", "lab", "pw-u")
    admin.adduser("gustav", "lab", "pw-g", role="guest")
    admin.adduser("vera", "lab2", "pw-v")
    clients = {"admin": admin, "ursula": lab.connect("ursula", "pw-u"), "gustav": lab.connect("gustav", "pw-g"),
               "vera": lab.connect("vera", "pw-v")}
    clients["task"] = admin.submit({"experiment": "rabi"})
    ended(admin, clients["task"])
    return clients


def test_the_surface_is_the_gates_and_every_command_is_sorted_into_one_level():
    assert set(ADMIN_COMMANDS) | set(WRITE_COMMANDS) | set(READ_COMMANDS) | OPEN_COMMANDS == Gate.COMMANDS
    levels = {"admin": set(ADMIN_COMMANDS), "w": set(WRITE_COMMANDS), "r": set(READ_COMMANDS), "": OPEN_COMMANDS}
    assert {name: command.level for name, command in DECLARED.items()} == {
        name: level for level, names in levels.items() for name in names}
    assert {"build", "run", "feed", "reset", "process", "finalize", "proceed", "waitfor", "setup",
            "_taskx", "registry", "save", "error"}.isdisjoint(Gate.COMMANDS)
    assert not [name for name in dir(Gate) if not name.startswith("_") and name not in Gate.COMMANDS
                and callable(getattr(Gate, name))]


@pytest.mark.parametrize("name", sorted(Gate.COMMANDS - OPEN_COMMANDS))
def test_every_command_is_refused_before_login(lab, name):
    stranger = lab.connect(user=None)
    with pytest.raises(PermissionError, match="Please login first!"):
        getattr(stranger, name)()


def test_login_help_and_the_list_of_commands_need_no_login(lab):
    stranger = lab.connect(user=None)
    for name in Gate.COMMANDS - {"help"}:
        assert stranger.help(name).split("\n")[1].startswith(f"|{name}(")
    listed = stranger.commands()
    assert set(listed) == Gate.COMMANDS and listed["submit"]["level"] == "write"
    assert listed["cancel"] == {"level": "write", "usage": "cancel(tid: 'int' = 0) -> 'str'",
                                "doc": "Cancel one of the caller's own tasks, waiting or running (0: the current one)"}
    assert "qtype: 'str' = 'dict'" in stranger.help("query")
    with pytest.raises(AttributeError):
        stranger.help("build")  # not published
    with pytest.raises(PermissionError):
        stranger.login("admin", "wrong")
    with pytest.raises(ValueError, match="user name must be 1 to 64 letters"):
        stranger.login("a" * 10_000, "pw")  # no account has such a name; it was an SQL failure
    assert stranger.login("admin", "admin-pw").startswith("LOGINED[admin]")


@pytest.mark.parametrize("role, names", [("ursula", ADMIN_COMMANDS), ("gustav", ADMIN_COMMANDS + WRITE_COMMANDS)])
def test_commands_above_a_role_are_refused_naming_command_and_role(accounts, role, names):
    level = "user" if role == "ursula" else "guest"
    for name in names:
        with pytest.raises(PermissionError, match=f"'{name}' is refused for role '{level}'"):
            getattr(accounts[role], name)()


def test_refused_commands_change_nothing(lab, accounts):
    gustav, ursula, admin = accounts["gustav"], accounts["ursula"], accounts["admin"]
    before = admin.query("Q0.setting.pi_amp")
    with pytest.raises(PermissionError):
        gustav.update("Q0.setting.pi_amp", 0.1)
    with pytest.raises(PermissionError):
        ursula.adduser("mallory", "lab", "pw")
    with pytest.raises(PermissionError):
        ursula.shutdown()
    assert admin.query("Q0.setting.pi_amp") == before
    assert admin.select(["user"], ["mallory"], ["user"], "user") == []
    assert lab.process.poll() is None and admin.sysinfo() is not None


def test_a_guest_reads_its_system(accounts):
    gustav, tid = accounts["gustav"], accounts["task"]
    assert gustav.query("Q0.setting.pi_amp") > 0
    assert gustav.track(tid)["status"] == "Archived" and gustav.journal(tid)["state"] == "Finished"
    assert gustav.load(tid)["data"]["population"].shape == (41,)
    assert gustav.snapshot(tid=tid)["Q0"]["setting"]["pi_amp"] > 0
    assert gustav.system("self") == "gustav" and gustav.system() == "lab"
    assert "rabi" in gustav.experiments()["experiments"]
    with pytest.raises(PermissionError, match="clearing needs the right to write"):
        gustav.history(clear=True)


@pytest.mark.parametrize("call, why", [
    (lambda c, tid: c.track(tid), "not of your system"),
    (lambda c, tid: c.fetch(tid), "not of your system"),
    (lambda c, tid: c.load(tid), "not of your system"),
    (lambda c, tid: c.journal(tid), "not of your system"),
    (lambda c, tid: c.snapshot(tid=tid), "not of your system"),
    (lambda c, tid: c.load(0), "only an administrator reads the whole index"),
    (lambda c, tid: c.query("Q0", system="lab"), "system 'lab' is not yours"),
    (lambda c, tid: c.update("Q0.setting.pi_amp", 0.1, system="lab"), "system 'lab' is not yours"),
    (lambda c, tid: c.snapshot(system="lab"), "system 'lab' is not yours"),
    (lambda c, tid: c.msgqueue("admin"), "the messages of 'admin' are not yours"),
    (lambda c, tid: c.progress("ursula"), "the messages of 'ursula' are not yours"),
    (lambda c, tid: c.system("all"), "only an administrator sees every connection"),
])
def test_a_user_of_another_system_reaches_nothing_of_this_one(accounts, call, why):
    with pytest.raises(PermissionError, match=f"is refused for role 'user': .*{why}"):
        call(accounts["vera"], accounts["task"])


def test_a_user_cancels_only_own_tasks_and_a_new_system_runs_from_the_initial_settings(accounts):
    ursula, vera, admin = accounts["ursula"], accounts["vera"], accounts["admin"]
    with pytest.raises(PermissionError, match="task .* is not yours"):
        ursula.cancel(accounts["task"])
    assert vera.query("Q0.setting.pi_amp") == 0.5  # lab2 starts from the configuration's guesses
    assert vera.progress() is None  # the newest entry is of a task of lab
    tid = vera.submit({"experiment": "rabi"})
    assert ended(vera, tid)["state"] == "Finished"
    assert vera.progress()["tid"] == tid
    assert vera.query("Q0.setting.pi_amp") != 0.5
    assert admin.query("Q0.setting.pi_amp", system="lab2") == vera.query("Q0.setting.pi_amp")
    assert [entry["tid"] for entry in vera.getid(full=True).values()] == [tid]


@pytest.mark.parametrize("call, error, match", [
    (lambda a: a.adduser("runtime", "lab", "pw"), ValueError, "reserved"),
    (lambda a: a.adduser("eve", "lab.v2", "pw"), ValueError, "system name must be"),
    (lambda a: a.adduser("eve", "all", "pw"), ValueError, "reserved"),
    (lambda a: a.adduser("eve", "lab", ""), ValueError, "a password is required"),
    (lambda a: a.adduser("eve", "lab", "pw", role="root"), ValueError, "unknown role 'root'"),
    (lambda a: a.attach("ursula", "nowhere"), LookupError, "not mounted"),
    (lambda a: a.grant("nobody", "user"), LookupError, "no account 'nobody'"),
    (lambda a: a.execute("save", 1), ValueError, "execute takes 'insert' or 'replace'"),
])
def test_administration_refuses_names_and_requests_that_would_do_harm(accounts, call, error, match):
    with pytest.raises(error, match=match):
        call(accounts["admin"])


def test_a_name_taken_in_another_letter_case_is_not_signed_up_again(accounts):
    assert accounts["admin"].signup("URSULA", "other") == "User ursula found!"
    with pytest.raises(ValueError, match="an account 'ursula' exists already"):
        accounts["admin"].adduser("Ursula", "lab2", "other")
    assert accounts["ursula"].whoami()["system"] == "lab"  # not moved to lab2


def test_grant_changes_what_a_user_may_do(lab, accounts):
    admin = accounts["admin"]
    assert admin.grant("gustav", "user") == "gustav is user"
    tid = accounts["gustav"].submit({"experiment": "rabi", "amplitudes": {"points": 5}})
    admin.grant("gustav", "guest")
    with pytest.raises(PermissionError, match="'submit' is refused for role 'guest'"):
        accounts["gustav"].submit({"experiment": "rabi"})
    ended(admin, tid)


def test_tasks_lists_the_callers_system_and_an_administrator_every_one(accounts):
    admin, vera, tid = accounts["admin"], accounts["vera"], accounts["task"]
    own = vera.submit({"experiment": "rabi", "amplitudes": {"points": 5}})
    ended(vera, own)
    assert {"lab", "lab2"} <= {task["system"] for task in admin.tasks(limit=1000)}
    assert {task["system"] for task in vera.tasks(limit=1000)} == {"lab2"} and vera.tasks()[-1]["tid"] == own
    listed = {task["tid"]: task for task in accounts["gustav"].tasks(limit=1000)}
    assert {task["system"] for task in listed.values()} == {"lab"}
    task = listed[tid]
    assert task["state"] == "Finished" and task["experiment"] == "rabi" and task["summary"].startswith("pi_amp")
    assert len(task["commit"]) == 40 and task["step"] == task["size"] == 41 and "body" not in task
    assert admin.tasks(limit=1, system="lab")[0]["system"] == "lab" and len(admin.tasks(limit=1)) == 1
    assert admin.tasks(open_only=True) == []
    with pytest.raises(PermissionError, match="system 'lab' is not yours"):
        vera.tasks(system="lab")
    with pytest.raises(ValueError, match="limit must be between 1 and 1000"):
        admin.tasks(limit=0)
