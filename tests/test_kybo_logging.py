import multiprocessing
import os
import pickle
import re
import subprocess
import sys
import threading
import time

import pytest

import kybo

LEVELS = ["debug", "info", "warning", "error", "critical"]
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(?P<name>[^\]]*)\] "
                  r"\[(?P<level>\w+)\] \[pid (?P<pid>\d+)\] (?P<text>.*)$")


def log_lines(logdir):
    lines = []
    for name in sorted(os.listdir(logdir)):
        with open(os.path.join(logdir, name), encoding="utf-8") as f:
            lines += f.read().splitlines()
    return lines


def parsed(logdir):
    out = []
    for line in log_lines(logdir):
        m = LINE.match(line)
        assert m, f"malformed log line: {line!r}"
        out.append(m.groupdict())
    return out


@pytest.fixture
def logdir(tmp_path):
    path = tmp_path / "home" / "log"
    kybo.ilog(name="ZentoServer", logdir=str(path), level=10, when="H", count=100)
    return path


@pytest.mark.parametrize("make", [lambda: kybo.ZentoLogger("Recorder"),
                                  lambda: kybo.ZentoPrint("Registry")])
@pytest.mark.parametrize("method", LEVELS)
def test_level_methods_return_their_text(logdir, make, method):
    text = "Failed to load 'Q0': ünïcode ✓"
    assert getattr(make(), method)(text) is text
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        getattr(make(), method)(None)


def test_lines_carry_child_name_and_level(logdir):
    kybo.ZentoLogger("").info("factory line")
    kybo.ZentoLogger(child="Registry.lab").error("registry line")
    lines = parsed(logdir)
    assert [(l["name"], l["level"], l["text"]) for l in lines] == [
        ("ZentoServer", "info", "factory line"),
        ("ZentoServer.Registry.lab", "error", "registry line"),
    ]
    assert lines[0]["pid"] == str(os.getpid())
    assert [re.fullmatch(r"ZentoServer_\d{4}-\d\d-\d\d_\d\d\.log", n) is not None
            for n in os.listdir(logdir)] == [True]


def test_level_threshold_drops_lower_lines(tmp_path):
    kybo.ilog(name="srv", logdir=str(tmp_path), level=30, when="D", count=5)
    log = kybo.ZentoLogger("x")
    for method in LEVELS:
        getattr(log, method)(method)
    assert [l["text"] for l in parsed(tmp_path)] == ["warning", "error", "critical"]


def test_rotation_keeps_count_files(tmp_path):
    kybo.ilog(name="srv", logdir=str(tmp_path), level=10, when="S", count=2)
    log = kybo.ZentoLogger("rot")
    for i in range(5):  # 2.4 s: lines in at least three different seconds
        log.info(f"line {i}")
        time.sleep(0.6)
    names = sorted(os.listdir(tmp_path))
    assert len(names) == 2
    assert all(re.fullmatch(r"srv_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log", n) for n in names)
    texts = [l["text"] for l in parsed(tmp_path)]
    assert texts[-1] == "line 4" and "line 0" not in texts


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(when="W"), ValueError, "Invalid rollover interval 'W'"),
    (dict(count=-1), ValueError, "count must not be negative"),
    (dict(name="../elsewhere"), ValueError, "Invalid log name"),
    (dict(level="high"), TypeError, "Argument 'level' has incorrect type"),
])
def test_ilog_rejects_bad_arguments(tmp_path, kwargs, kind, message):
    args = dict(name="srv", logdir=str(tmp_path), level=10, when="H", count=3) | kwargs
    with pytest.raises(kind, match=message):
        kybo.ilog(**args)


def test_unwritable_directory_is_an_os_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError, match="Cannot create the log directory"):
        kybo.ilog(name="srv", logdir=str(blocker / "log"), level=10, when="H", count=3)


def test_many_threads_write_whole_lines(logdir):
    def work(n):
        log = kybo.ZentoLogger(f"t{n}")
        for i in range(300):
            assert log.debug(f"{n}:{i}") == f"{n}:{i}"

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = parsed(logdir)
    assert sorted((l["name"], l["text"]) for l in lines) == sorted(
        (f"ZentoServer.t{n}", f"{n}:{i}") for n in range(8) for i in range(300))


def _child_logs(n):
    kybo.ZentoLogger("worker").info(f"from child {n}")


def test_forked_workers_log_while_parent_threads_write(logdir):
    stop = threading.Event()

    def hammer():
        log = kybo.ZentoLogger("busy")
        while not stop.is_set():
            log.debug("parent")

    busy = threading.Thread(target=hammer)
    busy.start()
    try:
        ctx = multiprocessing.get_context("fork")
        workers = [ctx.Process(target=_child_logs, args=(n,)) for n in range(6)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=20)
        assert [w.exitcode for w in workers] == [0] * 6
    finally:
        stop.set()
        busy.join()
    lines = parsed(logdir)
    from_children = [l for l in lines if l["name"] == "ZentoServer.worker"]
    assert sorted(l["text"] for l in from_children) == [f"from child {n}" for n in range(6)]
    assert {l["pid"] for l in from_children} == {str(w.pid) for w in workers}


def test_unconfigured_logger_writes_warnings_to_stderr():
    code = ("import kybo; log = kybo.ZentoLogger('early');"
            "log.info('quiet'); log.warning('loud'); log.critical('louder')")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
    assert run.returncode == 0
    texts = [LINE.match(l)["text"] for l in run.stderr.splitlines()]
    assert texts == ["loud", "louder"]
    assert "[early]" in run.stderr


def test_print_names_title_level_and_caller(capsys):
    # A frame of an excluded package is passed over: the caller shown is this test.
    relay_globals = {"__name__": "melvo.relay"}
    exec(compile("def relay(p, t):\n    return p.warning(t)\n", "relay.py", "exec"), relay_globals)
    relay = relay_globals["relay"]

    relay(kybo.ZentoPrint("Snapshot", exclude=["kybo", "orvane", "melvo"]), "skipped")
    relay(kybo.ZentoPrint("Snapshot"), "shown")
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"\[.{23}\] \[Snapshot\] \[warning\] \(\S*test_kybo_logging:\d+\) skipped", out[0])
    assert re.fullmatch(r"\[.{23}\] \[Snapshot\] \[warning\] \(melvo\.relay:2\) shown", out[1])


def test_loggers_pickle_by_name():
    log = pickle.loads(pickle.dumps(kybo.ZentoLogger("Recorder")))
    printer = pickle.loads(pickle.dumps(kybo.ZentoPrint("Service", exclude=["orvane"])))
    assert (type(log), log.child) == (kybo.ZentoLogger, "Recorder")
    assert (printer.title, printer.exclude) == ("Service", ("orvane",))
