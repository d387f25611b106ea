"""What `zento serve` shows on its terminal: the stage services' printed lines as far as the log
level lets them, the pipeline's own prints in the log file instead (in a terminal), the server's
notes always: the banner counting the experiments loaded, each plug-in that was not loaded, the
warning of a plain server beyond the loopback; SIGHUP (or an administrator's `reload`) reloads the
home's experiments."""
import contextlib
import io
import signal
import textwrap

import kybo
import pytest

from zento.server.terminal import Terminal

WARNING, INFO = 30, 20
PLUGIN = textwrap.dedent("""
    from zento.experiments import Rabi

    class Nutation(Rabi):
        name = "nutation"
""")


def printed(terminal, level, text, title="Compiler"):
    with contextlib.redirect_stdout(terminal):
        getattr(kybo.ZentoPrint(title), level)(text)


@pytest.mark.parametrize("interactive", [True, False])
def test_printed_lines_respect_the_level_and_plain_prints_go_to_the_log_in_a_terminal(logged, interactive):
    stream = io.StringIO()
    terminal = Terminal(stream, WARNING, interactive)
    printed(terminal, "info", "Compiler[0] is ready!")
    printed(terminal, "error", "Device broke", title="Device")
    print("Clear 3 for 6", file=terminal)
    terminal.write("half a ")
    terminal.write("line\n")
    terminal.say("serving")
    shown = stream.getvalue().splitlines()
    assert not any("is ready!" in line for line in shown)
    assert shown[0].endswith("Device broke") and "[Device] [error]" in shown[0]
    if interactive:
        assert shown[1:] == ["zento serve: serving"]
        assert "Clear 3 for 6" in logged() and "half a line" in logged()
    else:
        assert shown[1:] == ["Clear 3 for 6", "half a line", "zento serve: serving"]
        assert "Clear 3" not in logged()


@pytest.fixture
def home(tmp_path):
    experiments = tmp_path / "lab" / "experiments"
    experiments.mkdir(parents=True)
    (experiments / "broken.py").write_text("raise RuntimeError('half written')\n")
    return tmp_path / "lab"


def test_a_server_in_a_terminal_shows_its_notes_and_reloads_experiments_on_sighup(serve, home, tmp_path):
    config = tmp_path / "warning.toml"
    config.write_text('[server]\nlog_level = "warning"\n')
    served = serve("lab", "--config", str(config), terminal=True)
    banner = served.wait_for(r"serving on .*, (\d+) experiments,")
    assert banner.group(1) == "4" and "is ready!" not in served.output
    assert f"zento serve: experiment not loaded: {home / 'experiments' / 'broken.py'}: RuntimeError: half " \
           f"written" in served.output
    admin = served.connect()
    assert sorted(admin.experiments()["experiments"]) == ["rabi", "ramsey", "spectroscopy", "t1"]

    (home / "experiments" / "nutation.py").write_text(PLUGIN)
    lines = len(served.lines)
    served.process.send_signal(signal.SIGHUP)
    served.wait_for(r"zento serve: experiments reloaded: nutation, rabi, ramsey, spectroscopy, t1", start=lines)
    assert "nutation" in admin.experiments()["experiments"]
    (home / "experiments" / "nutation.py").unlink()
    assert admin.reload() == {"experiments": ["rabi", "ramsey", "spectroscopy", "t1"],
                              "errors": [f"{home / 'experiments' / 'broken.py'}: RuntimeError: half written"]}
    assert all(line.startswith("zento serve: ") for line in served.lines), served.output


@pytest.mark.parametrize("host, warned", [("0.0.0.0", True), ("127.0.0.1", False)])
def test_a_plain_server_beyond_the_loopback_warns_on_its_terminal(serve, host, warned):
    served = serve("lab", "--host", host)
    assert ("without TLS: anyone who can reach this address can call its commands" in served.output) == warned
