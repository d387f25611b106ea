import datetime
import hashlib
import os
import subprocess
import sys
import time

import pytest

from orvane.bases import (Identity, docstring, document, get_memory_by_name, get_memory_by_pid,
                          hexdigest, timestamp, trace)


def local_second(moment):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(moment)))


@pytest.mark.parametrize("moment, millis", [
    (1714563902.5, "500"), (1714563902.9996, "000"), (1714563902.0004, "000"),
    (1714563902.1234, "123"), (1714563902, "000"), (True, "000"),
])
def test_timestamp_shows_local_seconds_and_rounded_milliseconds(moment, millis):
    assert timestamp(moment) == f"{local_second(moment)}.{millis}"


@pytest.mark.parametrize("args", [(), (0,), (0.0,)])
def test_timestamp_of_zero_is_now(args):
    before = time.time()
    text = timestamp(*args)
    parsed = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").timestamp()
    assert before - 1 <= parsed <= time.time() + 1 and len(text) == 23


@pytest.mark.parametrize("target", ["", "abc", "é ü 中文", "a\x00b"])
def test_hexdigest_is_the_md5_of_the_utf8_bytes(target):
    assert hexdigest(target) == hashlib.md5(target.encode()).hexdigest()


@pytest.mark.parametrize("call, message", [
    (lambda: hexdigest(b"abc"), "Argument 'target' has incorrect type (expected str, got bytes)"),
    (lambda: timestamp("1"), "Argument 'moment' has incorrect type (expected float, got str)"),
    (lambda: trace("/tmp", 3), "Argument 'error' has incorrect type (expected str, got int)"),
    (lambda: get_memory_by_pid("1"), "Argument 'pid' has incorrect type (expected int, got str)"),
    (lambda: get_memory_by_name(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: docstring((Identity,)), "Argument 'src' has incorrect type (expected list, got tuple)"),
    (lambda: docstring([Identity, 3]), "Argument 'src' has incorrect type (expected type, got int)"),
    (lambda: document(Identity(1), Identity), "Argument 'target' has incorrect type (expected type, got Identity)"),
])
def test_wrong_kinds_are_refused(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("moment", [float("nan"), float("inf"), 1e300])
def test_unrepresentable_moment_is_an_overflow(moment):
    with pytest.raises(OverflowError):
        timestamp(moment)


def test_trace_appends_reports_to_the_file_of_the_day(tmp_path):
    folder = tmp_path / "log" / "monitor"
    try:
        {}["missing"]
    except KeyError:
        trace(folder, "Monitor failed: ")
    trace(str(folder), "second")
    [bug] = folder.iterdir()
    assert bug.name == time.strftime("%d") + ".bug"
    first, second = bug.read_bytes().decode().split("\r\n")[1:]
    stamp = datetime.datetime.strptime(first[:19], "%Y-%m-%d %H:%M:%S").timestamp()
    assert abs(stamp - time.time()) < 5
    assert first[19:].startswith(" Monitor failed: Traceback (most recent call last):\n")
    assert "test_trace_appends_reports_to_the_file_of_the_day" in first
    assert first.endswith("KeyError: 'missing'\n")
    assert second[19:] == " secondNo error is being handled.\n"


def test_trace_raises_when_the_directory_cannot_be_made(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        trace(blocker / "sub", "x")


def fresh_function():
    """A function of the package's own kind, new on every call."""
    return docstring([])


class Source:
    def alpha(self):
        """alpha from Source"""

    def beta(self):
        """beta from Source"""

    gamma = property(lambda self: 0, doc="gamma from Source")

    def silent(self):
        pass


class Later:
    def beta(self):
        """beta from Later"""


def make_target():
    class Base:
        def alpha(self):
            """old alpha"""

    class Target(Base):
        """The target."""
        beta = fresh_function()

        def gamma(self):
            pass

        def silent(self):
            """kept"""

        def other(self):
            """untouched"""

        alpha_value = "alpha"
    return Base, Target


def test_document_copies_texts_of_same_named_attributes_onto_own_functions():
    base, target = make_target()
    document(target, Source())
    assert target.beta.__doc__ == "beta from Source"
    assert target.gamma.__doc__ == int.__doc__  # Source().gamma is an int
    assert target.silent.__doc__ is None
    assert target.other.__doc__ == "untouched"
    assert base.alpha.__doc__ == "old alpha"  # inherited entries are not the target's own


def test_docstring_applies_the_merged_source_when_the_class_is_called():
    base, target = make_target()
    decorated = docstring([Source, Later])(target)
    assert (decorated.__name__, decorated.__qualname__, decorated.__module__, decorated.__doc__) == (
        "Target", target.__qualname__, __name__, "The target.")
    assert target.beta.__doc__ != "beta from Later"  # nothing changes before the call
    for _ in range(2):
        assert decorated("ignored", key=1) is target
        assert target.beta.__doc__ == "beta from Later"
        assert base.alpha.__doc__ == "alpha from Source"
        assert target.gamma.__doc__ == "gamma from Source"
        assert target.silent.__doc__ == "kept"
        assert target.other.__doc__ == "untouched"


def test_docstring_works_for_classes_with_methods_of_the_package():
    class Commands(Identity):
        __call__ = fresh_function()

    docstring([Identity])(Commands)()
    assert Commands.__call__.__doc__ == Identity.__call__.__doc__


def statm_mib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@pytest.fixture
def spawn(tmp_path):
    """Starts Python processes under a chosen program name, holding `mib` MiB, until the test ends."""
    started = []

    def start(name, mib):
        program = tmp_path / name
        if not program.exists():
            program.symlink_to(sys.executable)
        code = (f"import sys,time; data = b'x' * ({mib} << 20); print('ready', flush=True); "
                "sys.stdin.read()")
        proc = subprocess.Popen([str(program), "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        started.append(proc)
        assert proc.stdout.readline() == b"ready\n"
        return proc.pid

    yield start
    for proc in started:
        proc.kill()
        proc.communicate()


def test_memory_of_a_process_and_of_its_descendants(spawn):
    me = os.getpid()
    alone = get_memory_by_pid(me)
    assert alone == pytest.approx(statm_mib(me), abs=2)
    assert alone == round(alone, 3)
    child = spawn("orvchild", 64)
    assert get_memory_by_pid(float(child)) > 64
    assert get_memory_by_pid(me, children=True) - get_memory_by_pid(me) > 64


@pytest.mark.parametrize("pid", [2**22 + 7, 0, -1, 2**40])
def test_memory_of_a_missing_process_is_a_lookup_error(pid):
    with pytest.raises(ProcessLookupError, match=str(pid)):
        get_memory_by_pid(pid)


def test_memory_by_name_takes_the_last_listed_process(spawn, capsys):
    name = f"orvm{os.getpid() % 100000}"
    pids = [spawn(name, 80), spawn(name, 4)]
    last = max(pids)
    total = get_memory_by_name(name)
    assert total == pytest.approx(get_memory_by_pid(last), abs=1)
    assert total < 60 if last == pids[1] else total > 80
    assert capsys.readouterr().out == f"{total:.2f} MB\n"


def test_memory_by_name_of_no_process_is_zero(capsys):
    assert get_memory_by_name("no-such-program-anywhere") == 0
    assert capsys.readouterr().out == "0.00 MB\n"
