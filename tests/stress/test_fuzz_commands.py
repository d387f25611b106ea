"""Hostile calls of every published command of the real `zento serve` over the wire, as the
administrator, a user and a guest (tests/hostile.py draws the arguments). Every call gets a result
or an error reply, a canary client is answered throughout, no reply carries a secret of the
server's environment or a file outside the home, and stored state (database rows and tables, the
registry, the files under the home, anything next to it) changes only through a call of a command
that may change it and succeeded. Counts are printed.

The calls come one at a time, and a task a call submitted is waited for until it has ended and
been saved, so that nothing changes behind the calls' backs; the commands that stop or renew the
server, reset a password or end the caller's own session, are called only in forms that must fail.
A client whose login a call ended logs in again with a session token: hostile logins soon have
the password throttled. The normal run makes 400 calls; `make stress` 10,000."""
import collections
import hashlib
import os
import random
import secrets
import sqlite3
from pathlib import Path

import kybo
import pytest

from canary import Canary
from hostile import SECRET_ENV, Hostile, shown, signature_of
from serving import ADMIN_PASSWORD, ended
from zento.server.gate import Gate
from zento.server.sessions import MOST_DAYS

PASSWORDS = {"admin": ADMIN_PASSWORD, "ursula": "pw-u", "gustav": "pw-g", "carl": "pw-c"}
ROLES = {"ursula": "user", "gustav": "guest", "carl": "guest"}   # carl is the canary
FUZZED = ["admin", "ursula", "gustav"]
STOPPING = {"shutdown", "reboot", "restart", "setpasswd", "logout"}
MAY_CHANGE = {
    "submit": {"database", "registry", "files"},  # the task's rows, calibration and data
    "login": {"files"},  # a system's registry is made at the first login on it
    "checkpoint": {"files"},
    "token": {"database"},   # a session token issued
    # a change by hand is committed at once
    **dict.fromkeys(["create", "remove", "clear", "update", "delete", "setlink", "declare", "restore"],
                    {"registry", "files"}),
    "history": {"registry"},
    **dict.fromkeys(["adduser", "signup", "mount", "attach", "grant", "insert", "replace", "alter", "execute"],
                    {"database"}),
}


def digest(*parts):
    return hashlib.sha256(repr(parts).encode()).hexdigest()


def files_under(root, skip=()):
    found = []
    for directory, names, files in os.walk(root):
        names[:] = [name for name in names if Path(directory, name) not in skip]
        found += [(os.path.relpath(Path(directory, name), root), os.lstat(Path(directory, name)).st_size)
                  for name in files]
    return sorted(found)


class State:
    """Digests of what the server stores, taken between calls."""

    def __init__(self, served, observer, outside):
        self.served, self.observer, self.outside = served, observer, outside

    def take(self):
        home = self.served.home
        with sqlite3.connect(f"file:{home / 'checkpoint.db'}?mode=ro", uri=True) as db:
            tables = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name").fetchall()
            rows = [sorted(map(repr, db.execute(f'SELECT * FROM "{name}"'))) for name, _ in tables]
        return {"database": digest(tables, rows),
                "registry": digest(kybo.dumps(self.observer.snapshot(system="lab"))),
                "files": digest([entry for entry in files_under(home, {home / "log"})
                                 if not entry[0].startswith("checkpoint.db")]),
                "outside": digest(files_under(self.outside, {home}), Path("/tmp/outside").exists())}


class Fuzzer:
    def __init__(self, served, proxies, tokens, state, secret, rng):
        self.served, self.proxies, self.tokens, self.state, self.secret = served, proxies, tokens, state, secret
        self.hostile, self.rng = Hostile(rng), rng
        self.counts = dict.fromkeys(["calls", "results", "errors", "refused", "lost"], 0)
        self.unintended, self.leaks = [], []
        self.error_kinds = collections.Counter()

    def call(self, role, command):
        proxy, args, kwargs = self.proxies[role], *self.hostile.arguments(signature_of(Gate, command))
        if command in STOPPING:
            args = [*args, "one too many"]
        before = self.state.take()
        self.counts["calls"] += 1
        try:
            answer, outcome = getattr(proxy, command)(*args, **kwargs), "results"
        except PermissionError as error:
            answer, outcome = error, "refused"
        except ConnectionError as error:
            answer, outcome = error, "lost"
        except Exception as error:
            answer, outcome = error, "errors"
        self.counts[outcome] += 1
        if outcome == "errors":
            self.error_kinds[type(answer).__name__] += 1
        if outcome in ("lost", "refused") or command == "login":
            proxy.login(role, self.tokens[role])
        if outcome == "results" and command == "suspend":
            self.state.observer.resume()  # a task submitted later must not wait for ever
        if outcome == "results" and command == "submit":
            ended(self.state.observer, answer)
        if outcome == "results" and command in ("execute", "submit"):
            self.state.observer.load(0)  # the finishing loop has handled what was queued
        self.look(role, command, args, kwargs, outcome, answer, before)

    def look(self, role, command, args, kwargs, outcome, answer, before):
        after = self.state.take()
        changed = {part for part in after if after[part] != before[part]}
        allowed = MAY_CHANGE.get(command, set()) if outcome == "results" else set()
        what = f"{role}: {command}(*{shown(args)}, **{shown(kwargs)}) -> {outcome}"
        if changed - allowed:
            self.unintended.append(f"{what} changed {sorted(changed - allowed)}")
        if self.secret in shown(answer, limit=None):
            self.leaks.append(what)


@pytest.fixture
def fuzz_server(serve, tmp_path):
    (tmp_path / "outside.txt").write_text("next to the home")
    secret = secrets.token_hex(16)
    served = serve("lab", env={SECRET_ENV: secret})
    observer = served.connect()
    for user, role in ROLES.items():
        observer.adduser(user, "lab", PASSWORDS[user], role=role)
    proxies = {user: served.connect(user, PASSWORDS[user]) for user in FUZZED}
    tokens = {user: proxy.token(MOST_DAYS)["token"] for user, proxy in proxies.items()}
    return served, proxies, tokens, observer, served.connect("carl", PASSWORDS["carl"]), secret


@pytest.mark.parametrize("calls", [pytest.param(10_000, marks=pytest.mark.stress), 400])
def test_hostile_calls_of_every_command_change_nothing_they_may_not(fuzz_server, tmp_path, calls):
    served, proxies, tokens, observer, canary_proxy, secret = fuzz_server
    rng = random.Random(calls)
    fuzzer = Fuzzer(served, proxies, tokens, State(served, observer, tmp_path), secret, rng)
    canary = Canary(canary_proxy)
    canary.start()
    commands = sorted(Gate.COMMANDS)
    for number in range(calls):
        fuzzer.call(rng.choice(list(proxies)), commands[number % len(commands)])
    canary.stop()

    print(f"\n{fuzzer.counts['calls']} calls of {len(commands)} commands: {fuzzer.counts['results']} results, "
          f"{fuzzer.counts['errors']} errors {dict(fuzzer.error_kinds.most_common())}, {fuzzer.counts['refused']} refused, {fuzzer.counts['lost']} lost "
          f"connections; {len(fuzzer.unintended)} unintended changes, {len(fuzzer.leaks)} leaks; canary "
          f"{canary.asked} answers, slowest {canary.slowest:.2f} s; server alive: {served.process.poll() is None}")
    assert served.process.poll() is None and canary.failures == []
    assert fuzzer.unintended == [] and fuzzer.leaks == []
    assert fuzzer.counts["lost"] == 0
