"""The server's home is its own: made readable by its owner only (everything the server writes
there is created so, the git objects of the checkpoints and the data files included), and held
by one server at a time through a lock file kept locked for the server's life. The lock is a
POSIX record lock (fcntl), not flock: it belongs to the process alone, so the worker processes
forked from the server never hold it, and it goes with the process however it ends. A killed
server leaves nothing that blocks the next start, even while its workers wind down."""
import fcntl
import os
from pathlib import Path

LOCK = "zento.lock"
OWNER_ONLY = 0o077   # the umask: no bit for the group or others


class HomeInUse(RuntimeError):
    """Another `zento serve` holds the home."""


def prepare(home):
    """Makes the home (0700) or checks it; answers a warning text when others may read it."""
    os.umask(OWNER_ONLY)
    home = Path(home)
    home.mkdir(mode=0o700, parents=True, exist_ok=True)
    mode = home.stat().st_mode & 0o777
    if mode & OWNER_ONLY:
        return (f"home {home.resolve()} may be read by other users (mode {mode:o}): the accounts, "
                f"registries and data in it are the server's; run `chmod 700 {home}`")
    return None


def hold(home):
    """Locks the home for this process's life; the lock file's descriptor, kept open. HomeInUse
    naming the process that holds it."""
    path = Path(home) / LOCK
    handle = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        holder = os.pread(handle, 32, 0).decode("ascii", "replace").strip() or "unknown"
        os.close(handle)
        raise HomeInUse(f"home {Path(home).resolve()} is in use by zento serve (pid {holder})") from None
    os.ftruncate(handle, 0)
    os.pwrite(handle, f"{os.getpid()}\n".encode(), 0)
    return handle
