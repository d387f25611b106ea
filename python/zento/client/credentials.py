"""The credentials the command line logs in with: $ZENTO_USER and $ZENTO_PASSWORD when both are
set, else those `zento login` stored for the server's address in the user's configuration
directory ($XDG_CONFIG_HOME/zento, else ~/.config/zento), a file only its owner may read."""
import json
import os
from pathlib import Path

FILE = "credentials.json"   # {"host:port": {"user": ..., "password": ...}}


class CredentialsError(OSError):
    """The stored credentials cannot be used."""


def directory():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    return (Path(base) if os.path.isabs(base) else Path.home() / ".config") / "zento"


def find(host, port):
    """(user, password) for the server at host:port, or None."""
    user, password = os.environ.get("ZENTO_USER"), os.environ.get("ZENTO_PASSWORD")
    if user and password is not None:
        return user, password
    entry = _read().get(f"{host}:{port}")
    return (entry["user"], entry["password"]) if entry else None


def store(host, port, user, password):
    """Keeps the credentials for host:port; answers the file's path."""
    folder = directory()
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    try:
        stored = _read()
    except CredentialsError:  # rewritten whole, readable by the owner only
        stored = {}
    stored[f"{host}:{port}"] = {"user": user, "password": password}
    path, temporary = folder / FILE, folder / f".{FILE}.{os.getpid()}"
    # made readable by the owner only before the password is written into it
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
    return isinstance(entry, dict) and isinstance(entry.get("user"), str) and isinstance(entry.get("password"), str)
