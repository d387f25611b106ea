"""The server's log as an administrator reads it from afar: its newest lines, then what was written
since, through a cursor "<file name>:<offset>" that each answer carries. The log is a file per
hour (kybo's rotation) under home/log; a cursor on an older file finishes that file first, then
goes on with the next. Only files of the log directory are read, at most MAX_BYTES an answer."""
from pathlib import Path

from zento.checks import integer

MAX_LINES = 1000
MAX_BYTES = 256 * 1024


def tail(directory, lines=50, cursor=""):
    """{"text": whole lines, "cursor": where the next call goes on}."""
    integer("lines", lines, 1, MAX_LINES)
    files = sorted(Path(directory).glob("*.log"))
    if not files:
        return {"text": "", "cursor": ""}
    if not cursor:
        path = files[-1]
        start = max(0, path.stat().st_size - MAX_BYTES)
        text, end = _read(path, start)
        kept = text.splitlines(keepends=True)[1 if start else 0:]  # the first may be cut
        return {"text": "".join(kept[-lines:]), "cursor": f"{path.name}:{end}"}
    path, offset = _at(files, cursor)
    if offset >= path.stat().st_size and path != files[-1]:
        path, offset = files[files.index(path) + 1], 0   # that hour's file is done: the next one
    text, end = _read(path, offset)
    return {"text": text, "cursor": f"{path.name}:{end}"}


def _at(files, cursor):
    name, _, offset = cursor.rpartition(":")
    named = {path.name: path for path in files}
    if name not in named or not offset.isdigit():
        raise ValueError(f"cursor {cursor!r:.80} names no log file and offset; start again without one")
    return named[name], int(offset)


def _read(path, offset):
    """The whole lines from offset on (at most MAX_BYTES), and the offset after them."""
    with open(path, "rb") as file:
        file.seek(offset)
        chunk = file.read(MAX_BYTES)
    whole = chunk[:chunk.rfind(b"\n") + 1]
    return whole.decode("utf-8", errors="replace"), offset + len(whole)
