"""A progress bar of a task on a terminal: a line redrawn in place, or on a stream that is no
terminal (a pipe, a log file) plain lines, one per tenth of the task and per change of state.

    Task[7] rabi:/Q0  [██████········]  17/41  41%  ETA 0:02  Running"""
import sys

from orvane.bases.taskdef import STATES

from zento.client.tables import printable

WIDTH = 24   # cells of the bar
PLAIN_EVERY = 10   # percent between the plain lines


def duration(seconds):
    """m:ss, or h:mm:ss from an hour on; "?" when unknown."""
    if seconds is None or not 0 <= seconds < 1e7:
        return "?"
    minutes, secs = divmod(int(round(seconds)), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


class ProgressBar:
    def __init__(self, label, stream=None, live=None):
        self.label = label
        self.stream = stream or sys.stderr
        self.live = _is_terminal(self.stream) if live is None else live
        fancy = (getattr(self.stream, "encoding", None) or "").lower().replace("-", "") == "utf8"
        self.cells = ("█", "·") if fancy else ("#", "-")
        self._shown = None   # (state, tenth) of the last plain line

    def line(self, step, size, left, state):
        done = min(max(step, 0), size) if size > 0 else 0
        percent = done * 100 // size if size > 0 else 0
        filled = WIDTH * percent // 100
        bar = self.cells[0] * filled + self.cells[1] * (WIDTH - filled)
        eta = f"ETA {duration(left)}" if state == STATES.RUNNING else ""
        return f"{printable(self.label)}  [{bar}] {done:>4}/{size:<4} {percent:>3}%  {eta:<10} {state}", percent

    def update(self, step, size, left=None, state=STATES.RUNNING):
        text, percent = self.line(step, size, left, state)
        if self.live:
            self.stream.write(f"\r{text}\x1b[K")
        elif self._shown != (state, percent // PLAIN_EVERY):
            self._shown = (state, percent // PLAIN_EVERY)
            self.stream.write(f"{text}\n")
        else:
            return
        self.stream.flush()

    def close(self, text):
        """Ends the bar with a last line."""
        self.stream.write(f"\r{text}\x1b[K\n" if self.live else f"{text}\n")
        self.stream.flush()


def _is_terminal(stream):
    # a notebook's output redraws "\r" lines as a terminal does
    return bool(getattr(stream, "isatty", lambda: False)()) or "ipykernel" in sys.modules
