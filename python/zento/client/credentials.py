"""The credentials the command line logs in with: $ZENTO_USER and $ZENTO_PASSWORD when both are
set, else those `zento login` stored for the server's address in the user's configuration
directory ($XDG_CONFIG_HOME/zento, else ~/.config/zento), a file only its owner may read. What is
stored is a session token, which the server takes in place of the password; never the password.
(A file an earlier version wrote holds the password: it still logs in, until `zento login` again.)"""
import json
import os
from pathlib import Path

FILE = "credentials.json"   # {"host:port": {"user": ..., "token": ...}}


class CredentialsError(OSError):
    """The stored credentials cannot be used."""


def directory():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    return (Path(base) if os.path.isabs(base) else Path.home() / ".config") / "zento"


def find(host, port):
    """(user, password or session token) for the server at host:port, or None."""
    user, password = os.environ.get("ZENTO_USER"), os.environ.get("ZENTO_PASSWORD")
    if user and password is not None:
        return user, password
    return stored(host, port)


def stored(host, port):
    """(user, password) that `zento login` stored for host:port, or None."""
    entry = _read().get(f"{host}:{port}")
    return (entry["user"], entry.get("token", entry.get("password"))) if entry else None


def store(host, port, user, token):
    """Keeps the user and session token for host:port; answers the file's path."""
    folder = directory()
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    try:
        stored = _read()
    except CredentialsError:  # rewritten whole, readable by the owner only
        stored = {}
    stored[f"{host}:{port}"] = {"user": user, "token": token}
    path, temporary = folder / FILE, folder / f".{FILE}.{os.getpid()}"
    # made readable by the owner only before the token is written into it
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(handle, "w", encoding="utf-8") as file:
        json.dump(stored, file, indent=2)
    os.replace(temporary, path)
    return path


def _read():
    path = directory() / FILE
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        return {}
    if mode & 0o077:
        raise CredentialsError(f"{path} may be read by others (mode {mode & 0o777:o}); "
                               f"run `chmod 600 {path}` or `zento login` again")
    try:
        stored = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise CredentialsError(f"cannot read {path}: {error}") from None
    if not isinstance(stored, dict) or not all(_valid(entry) for entry in stored.values()):
        raise CredentialsError(f"{path} does not hold credentials; run `zento login` again")
    return stored


def _valid(entry):
    return (isinstance(entry, dict) and isinstance(entry.get("user"), str)
            and isinstance(entry.get("token", entry.get("password")), str))
