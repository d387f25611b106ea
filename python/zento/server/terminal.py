"""What `zento serve` shows on its standard output. The stage services' log printers write lines
such as "[2026-01-02 10:00:00.123] [Compiler] [info] Compiler[0] is ready!" there (from the
worker processes too, which inherit this stream): those below the configured log level are
dropped. The pipeline's own prints ("Clear 3 for 6") are for the log: in a terminal they go to the
server's log file, elsewhere (a file, a pipe) they stay on the stream. The server's own notes
(`say`) always reach the stream."""
import io
import re
import threading

import kybo

from zento.server.config import LOG_LEVELS

PRINTED = re.compile(r"^\[[^\]]*\] \[[^\]]*\] \[(?P<level>[a-z]+)\] ")


class Terminal(io.TextIOBase):
    def __init__(self, stream, level, interactive=None):
        self.stream = stream
        self.level = level
        self.interactive = stream.isatty() if interactive is None else interactive
        self.log = kybo.ZentoLogger("stdout")
        self._partial = threading.local()  # print() writes a line and its end apart; threads too

    def writable(self):
        return True

    def write(self, text):
        pending = getattr(self._partial, "text", "") + text
        *lines, self._partial.text = pending.split("\n")
        for line in lines:
            self._line(line)
        return len(text)

    def _line(self, line):
        printed = PRINTED.match(line)
        if printed:
            if LOG_LEVELS.get(printed["level"], LOG_LEVELS["critical"]) >= self.level:
                self._show(line)
        elif self.interactive:
            self.log.info(line)
        else:
            self._show(line)

    def _show(self, line):
        self.stream.write(line + "\n")
        self.stream.flush()

    def flush(self):
        self.stream.flush()

    def say(self, text):
        """A note of the server's own, always shown."""
        self._show(f"zento serve: {text}")

    def isatty(self):
        return self.interactive

    def fileno(self):
        return self.stream.fileno()
