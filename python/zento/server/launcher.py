"""`zento serve` started as a subprocess on a free port, as a program drives a server of its own:
in a session of its own, its output kept in a file, stopped by an administrator's shutdown, and
whatever it leaves behind ended."""
import os
import re
import signal
import subprocess
import sys
import time

SERVING = re.compile(r"serving on ([\d.]+):(\d+)")
START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0


class ServerProcess:
    def __init__(self, home, config, admin_password, output):
        self.output = output
        output.parent.mkdir(parents=True, exist_ok=True)
        self._file = open(output, "w", encoding="utf-8")
        env = {**os.environ, "ZENTO_ADMIN_PASSWORD": admin_password}  # kept out of the process list
        self.process = subprocess.Popen(
            [sys.executable, "-m", "zento", "serve", "--home", str(home), "--port", "0", "--config", str(config)],
            stdin=subprocess.DEVNULL, stdout=self._file, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            self.host, self.port = self._serving()
        except BaseException:
            self.close()
            raise

    def _serving(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            found = SERVING.search(self.output.read_text(encoding="utf-8", errors="replace"))
            if found:
                return found.group(1), int(found.group(2))
            if self.process.poll() is not None:
                raise RuntimeError(f"zento serve ended ({self.process.returncode}) before serving; see {self.output}")
            time.sleep(0.1)
        raise TimeoutError(f"zento serve did not serve within {START_TIMEOUT:g} s; see {self.output}")

    def stop(self, admin):
        """Asks the server to shut down and waits for it: its exit code."""
        admin.shutdown()
        return self.process.wait(STOP_TIMEOUT)

    def leftovers(self, grace=5.0):
        """Whether processes of the server's session still run after `grace` seconds."""
        deadline = time.monotonic() + grace
        while True:
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                return False
            if time.monotonic() > deadline:
                return True
            time.sleep(0.05)

    def close(self):
        """Ends the server if it still runs, then anything left of its session."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        if self.leftovers(grace=0.0):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
