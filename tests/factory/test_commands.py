"""Registry and account commands, usage texts, machine figures, suspend/resume and reboot."""
import inspect
import os
import subprocess
import sys
import textwrap
import time

import pytest

from labserver import SYSTEM, USER, settled, task, wait_until
from orvane.bases import Snapshot, ZentoRegistry
from orvane.factory import AbstractFactory

REGISTRY_COMMANDS = ["create", "remove", "clear", "checkpoint", "setlink", "getlink", "declare",
                     "query", "delete", "update", "history"]


def test_registry_commands_forward_to_the_callers_registry(server):
    registry = server.registry()
    server.create("Q1", {"setting": {"LO": 5e9}})
    assert server.query("Q1.setting.LO") == 5e9
    server.update("Q1.setting.LO", 5.5e9)
    assert registry.query("Q1.setting.LO") == 5.5e9
    server.setlink("Q0.setting.alias", "@Q1.setting.LO")
    assert server.getlink("Q0.setting.alias") == "@Q1.setting.LO"
    assert server.query("Q0.setting.alias") == registry.query("Q0.setting.alias", False, "dict")
    server.remove()  # "Q1" by default
    assert "Q1" not in registry
    assert "Q1" in server.history(clear=True)["remove"]
    assert server.history() == registry.history()
    assert server.clear() is None and "Q0" not in registry
    assert server.query("Q0", system=SYSTEM) != ""  # a named system resolves the same way


def test_registry_commands_refuse_what_they_cannot_resolve(server):
    with pytest.raises(LookupError):
        server.query("Q0", system="nowhere")
    with pytest.raises(Exception):
        server.query("Q0", system="all")  # all registries, not one
    with pytest.raises(TypeError, match="Argument 'regex'"):
        server.declare("Q.*")
    with pytest.raises(TypeError, match="Argument 'path'"):
        server.query(3)
    server.address = {"host": "10.9.9.9", "port": 1}
    with pytest.raises(KeyError, match="Please login first"):
        server.query("Q0")


def test_login_and_adduser(server):
    replies = server.adduser("u2", "lab2", password="pw2", email="u2@lab")
    assert replies.split("\r\n") == ["u2 created successfully!", "lab2 mounted successfully!",
                                     "u2 attached to lab2 successfully!"]
    server.address = {"host": "127.0.0.1", "port": 40002}
    assert server.login("u2", "pw2").startswith("LOGINED[u2]")
    assert server.system() == "lab2" and server.system("self") == "u2"
    with pytest.raises(PermissionError):
        server.login("u2", "wrong")


def test_snapshot_now_from_a_base_and_as_a_past_task_ran(server):
    assert server.snapshot() == server.registry().snapshot("dict")
    assert isinstance(server.snapshot(base={"Q9": {"a": 1}}, tid=7, system="x"), Snapshot)
    server.submit(task(1, [1.0]))
    wait_until(lambda: settled(server, 1))
    server.update("Q0.setting.LO", 4.9e9)
    past = server.snapshot(tid=1)
    assert past["Q0"]["setting"]["LO"] == 4.5e9
    assert server.snapshot()["Q0"]["setting"]["LO"] == 4.9e9
    assert server.snapshot(tid=12).startswith("Failed to get snapshot[12]: ")


def help_text(command):
    name = command.__name__
    signature = str(inspect.signature(command))
    dashes = "-" * (len(name) + len(signature) + 2)
    return f"{dashes}\n|{name}{signature}|\n{dashes}\n" + command.__doc__.replace(" " * 8, "")


def documented_commands(server):
    for name in sorted(AbstractFactory.COMMANDS):
        command = getattr(server, name)
        if getattr(command, "__doc__", None) and hasattr(command, "__name__"):
            yield name, command


def test_help_of_every_documented_command(server):
    names = []
    for name, command in documented_commands(server):
        assert server.help(name) == help_text(command)
        names.append(name)
    assert {"load", "reset", "save", "feed", "getid", "_taskx", "query", "track"} <= set(names)
    assert server.help("help") == '"help" itself'
    assert server.help("load").split("\n")[0] == "-" * 38
    assert server.help("cancel").split("\n")[0] == "-" * 52
    assert server.help("load").endswith(server.recorder.read.__doc__.replace(" " * 8, ""))
    assert server.query.__doc__ == ZentoRegistry.query.__doc__


@pytest.mark.parametrize("name", ["__mixin__", "_AbstractFactory__account", "manager", "lock",
                                  "nothing", "recorder", "help_text", "attach", "clear",
                                  "setlink", "getlink", "declare"])
def test_help_refuses_private_state_and_what_is_no_documented_command(server, name):
    with pytest.raises(AttributeError):
        server.help(name)


def test_sysinfo_reports_rates_after_the_first_refresh(server):
    assert server.sysinfo() == {}
    first = server.sysinfo(True)
    assert list(first) == ["cpu", "mem", "sps", "rps", "sent", "recv"]
    assert first["sps"] == 0 and first["rps"] == 0 and 0 < first["mem"] < 100
    time.sleep(0.2)
    second = server.sysinfo(True)
    assert second["sent"] >= first["sent"] and second["sps"] >= 0
    assert server.sysinfo() == second == server.manager["info"]


def test_suspend_holds_the_pipeline_and_resume_lets_it_go(server):
    server.suspend()
    assert server.manager["status"] == "PENDING"
    time.sleep(0.05)  # executors see a new status within 20 ms
    server.submit(task(1, [1.0, 2.0, 3.0, 4.0]))
    time.sleep(0.6)
    # An executor already waiting for input when the status changed lets one step through.
    assert server.recorder.vault[1].step <= 1
    server.resume()
    wait_until(lambda: settled(server, 1))


def test_reboot_replaces_the_process_with_zento_from_the_search_path(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marker = tmp_path / "rebooted"
    stand_in = bin_dir / "zento"
    stand_in.write_text(f"#!/bin/sh\necho \"$0 $*\" > {marker}\n")
    stand_in.chmod(0o755)
    program = tmp_path / "serve.py"
    program.write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(os.path.dirname(__file__))!r})
        from labserver import LabServer, close, login
        server = LabServer({str(tmp_path / 'home')!r})
        login(server)
        def terminate(itself=True):
            print("terminate", itself, flush=True)
            close(server)
        server.terminate = terminate
        server.reboot()
    """))
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    run = subprocess.run([sys.executable, str(program), "--port", "9"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "terminate False" in run.stdout
    program_name, *arguments = marker.read_text().split()
    assert program_name == str(stand_in) and arguments == ["--port", "9"]
