"""Construction, components, borrowed commands, build and the caller's identity."""
import threading

import pytest

from labserver import ADDRESS, SYSTEM, USER, LabServer, Measure, Scale, close, stop_threads
from orvane.factory import CLOCK, MANAGER, AbstractFactory


def test_the_abstract_factory_needs_run(tmp_path):
    with pytest.raises(TypeError, match="abstract method run"):
        AbstractFactory(tmp_path)
    assert AbstractFactory.__mro__[1].__name__ == "ABC"
    assert AbstractFactory.__mro__[2].__name__ == "_RegistryMixIn"


def test_module_constants():
    assert list(MANAGER) == ["index", "start", "ready", "pipeline", "waiter", "error", "status",
                             "readfile", "next", "info", "progress"]
    faces = [next(CLOCK) for _ in range(48)]
    assert sorted(set(faces)) == [chr(c) for c in range(0x1F550, 0x1F568)]
    assert faces[:24] == faces[24:]


def test_construction_makes_home_components_and_borrowed_commands(make_server, tmp_path):
    server = make_server("deep/er/home", build=False, level=30)
    assert server.home == tmp_path / "deep/er/home" and server.home.is_dir()
    assert server.started is False and server.sitime == 0.0
    assert server.track.__self__ is server.recorder
    assert server.select.__self__ is server.database
    assert server.signup.__self__ is server.account
    # level 30 drops the debug and info lines the components would write
    text = "".join(p.read_text() for p in (server.home / "log").glob("*.log"))
    assert "[debug]" not in text and "[info]" not in text


def test_build_starts_four_named_monitor_threads_once(make_server):
    server = make_server()
    threads = [server.tth, server.ith, server.wth, server.fth]
    assert [t.name for t in threads] == ["T/Monitor", "I/Monitor", "W/Monitor", "F/Monitor"]
    assert [t._target.__name__ for t in threads] == ["_taskx", "_instx", "_watch", "_final"]
    assert all(t.is_alive() and not t.daemon for t in threads)
    assert server.monitors == threads
    server.manager["index"] = 7
    server.pipeline.power("off")
    server.build([Scale, Measure], [(), ()])
    assert [server.tth, server.ith, server.wth, server.fth] == threads == server.monitors
    assert server.manager["index"] == 0 and server.manager["start"] == MANAGER["start"]
    with pytest.raises(IndexError):
        server.build([Scale, Measure], [()])


def test_system_names_the_callers_user_and_system(server):
    assert server.system("self") == USER
    assert server.system() == SYSTEM
    assert server.system("all") == {tuple(ADDRESS.values()): (USER, SYSTEM)}
    assert server.registry() is server.account.registry(SYSTEM)
    server.address = {"host": "10.0.0.9", "port": 5}
    with pytest.raises(KeyError) as refused:
        server.msgqueue()
    assert refused.value.args[0] == "Please login first ('10.0.0.9', 5)!"


def test_a_failing_loop_is_reported_and_shuts_the_server_down(make_server):
    server = make_server()

    def broken(task):
        raise RuntimeError("run is broken")

    server.run = broken
    from labserver import task
    server.submit(task(1, [1.0]))
    for thread in (server.tth, server.wth):
        thread.join(20)
    assert server.terminated == [True]
    bugs = list((server.home / "log" / "monitor").glob("*.bug"))
    assert bugs and "run is broken" in bugs[0].read_text()
    text = "".join(p.read_text() for p in (server.home / "log").glob("*.log"))
    assert "RuntimeError@T/Monitor: run is broken" in text


def test_restart_leaves_the_loops_idle_until_build(make_server):
    server = make_server()
    assert server.restart() == "Kernerl will be restarted!"
    assert server.started_again == 1 and dict(server.manager) == {}
    assert server.waitfor() == "server not ready!"
    threading.Event().wait(0.5)  # several idle turns of every loop
    assert all(t.is_alive() for t in (server.tth, server.ith, server.wth, server.fth))
    server.build([Scale, Measure], [(), ()])
    from labserver import settled, task, wait_until
    server.submit(task(1, [1.0, 2.0]))
    wait_until(lambda: settled(server, 1))
    assert server.terminated == []


def test_shutdown_checkpoints_dumps_memory_stops_and_runs_once(make_server):
    server = make_server()
    server.registry().update("Q0.setting.LO", 4.6e9)
    results = []
    callers = [threading.Thread(target=lambda: results.append(server.shutdown())) for _ in range(3)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(20)
    server.shutdown()
    assert results == [None] * 3 and server.terminated == [True]
    assert '"LO": 4600000000.0' in (server.home / "cfg" / f"{SYSTEM}.json").read_text()
    assert list((server.home / "log" / "memory").glob("*.json"))
    assert all(not p.is_alive() for stage in server.pipeline.pool for p in stage)
