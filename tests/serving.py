"""The real `zento serve`, started through a `zento` program as pip installs one, in a session of
its own on a free port of 127.0.0.1, and clients that log in to it over kybo.connect."""
import os
import pty
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import kybo
import orvane
from processes import session_processes

ADMIN_PASSWORD = "admin-pw"
SERVING = r"serving on [\d.]+:(\d+)"
ENDED = ("Finished", "Failed", "Canceled")


def make_program(bin_dir):
    """The `zento` entry point script, running the package under test."""
    script = Path(bin_dir) / "zento"
    script.write_text(f"#!{sys.executable}\nimport sys\nfrom zento.client.cli import main\nsys.exit(main())\n")
    script.chmod(0o755)
    return script


def environment(program, password=ADMIN_PASSWORD, extra=None):
    """The package under test on the Python path, the program on the search path, no settings of
    the calling shell but the `extra` ones."""
    package_root = os.path.dirname(os.path.dirname(orvane.__file__))
    env = {key: value for key, value in os.environ.items() if not key.startswith("ZENTO_")}
    env.update(PYTHONPATH=package_root, PATH=f"{program.parent}{os.pathsep}{env['PATH']}")
    if password:
        env["ZENTO_ADMIN_PASSWORD"] = password
    env.update(extra or {})
    return env


def wait_until(condition, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not (found := condition()):
        assert time.monotonic() < deadline, f"{what} not reached in {timeout} s"
        time.sleep(0.05)
    return found


class Served:
    """One `zento serve` process; its terminal output is collected line by line. terminal: its
    output goes to a terminal (a pseudo-terminal), else to a pipe."""

    def __init__(self, program, home, *args, password=ADMIN_PASSWORD, env=None, terminal=False):
        self.home = Path(home)
        reader, writer = pty.openpty() if terminal else os.pipe()
        self.process = subprocess.Popen([str(program), "serve", "--home", str(home), "--port", "0", *args],
                                        env=environment(program, password, env), stdout=writer,
                                        stderr=writer, start_new_session=True)
        os.close(writer)
        self._output = open(reader, encoding="utf-8", errors="replace")
        self.lines = []
        self.clients = []
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()
        self.port = self.serving()

    def _collect(self):
        try:
            for line in self._output:
                self.lines.append(line)
        except OSError:  # a terminal's reading end fails once the server is gone
            pass

    @property
    def output(self):
        return "".join(self.lines)

    def wait_for(self, pattern, start=0, timeout=60.0):
        """The first match of `pattern` in the output from line `start` on."""
        deadline = time.monotonic() + timeout
        while not (found := self._search(pattern, start)):
            if self.process.poll() is not None:
                self._reader.join(5)  # the last lines
                found = self._search(pattern, start)
                assert found, f"zento serve ended ({self.process.returncode}) before {pattern!r}:\n{self.output}"
                break
            assert time.monotonic() < deadline, f"no {pattern!r} in {timeout} s:\n{self.output}"
            time.sleep(0.05)
        return found

    def _search(self, pattern, start):
        return next(filter(None, (re.search(pattern, line) for line in self.lines[start:])), None)

    def serving(self, start=0):
        return int(self.wait_for(SERVING, start).group(1))

    def connect(self, user="admin", password=ADMIN_PASSWORD):
        client = kybo.connect("ZentoServer", port=self.port, timeout=10)
        self.clients.append(client)
        if user:
            client.login(user, password)
        return client

    def stop(self, number=signal.SIGTERM, timeout=60):
        """Sends the signal; the exit code once the process ended."""
        self.process.send_signal(number)
        return self.process.wait(timeout)

    def kill(self):
        """SIGKILL to the server alone, as a crash; its workers notice and end by themselves."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(30)
        wait_until(lambda: session_processes(self.process.pid) == [], 30, "the workers' end")

    def close(self):
        """Ends whatever is left of the session: the server and its workers."""
        for client in self.clients:
            client.close()
        if session_processes(self.process.pid):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(30)
        self._reader.join(5)
        if not self._reader.is_alive():
            self._output.close()


def ended(client, tid, timeout=120.0):
    """The journal entry of a task once it ended and was saved."""
    return wait_until(lambda: (entry := client.journal(tid))["state"] in ENDED and entry, timeout,
                      f"the end of task {tid}")
