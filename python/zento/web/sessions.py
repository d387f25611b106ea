"""Browser sessions: a random token in an HttpOnly cookie names one, and the session holds that
user's own connection to the server (so the server sees who acts), logged in with a session token
the server issued at the browser's login (never the password, which is not kept), the CSRF token of
its pages, and its open tabs. A session ends at logout, after `idle` seconds without a request,
`max_age` seconds after its login, or when the server no longer takes its session token; its
session token is revoked and its connection closed then, and its cookie is worth nothing (but for
the login page, which says why a session ended other than by logout)."""
import contextlib
import hmac
import secrets
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass, field

from starlette.concurrency import run_in_threadpool

COOKIE = "zento_session"
ENDINGS_KEPT = 1000   # why sessions ended, for their cookies' next look at the login page
IDLE = "your session has ended after a while without use: please log in again"
TOO_OLD = "your session has reached its longest time: please log in again"
TOKEN_REFUSED = ("the server no longer accepts your session (your password was changed, or it was ended "
                 "there): please log in again")


@dataclass(eq=False)
class Session:
    token: str
    user: str
    system: str
    role: str
    rights: str
    client: object
    server_token: str = field(repr=False)   # the connection's login in place of the password
    csrf: str = field(default_factory=lambda: secrets.token_urlsafe(32), repr=False)
    born: float = field(default_factory=time.monotonic)
    seen: float = field(default_factory=time.monotonic)
    tabs: set = field(default_factory=set)
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    @property
    def admin(self):
        return self.role == "admin"

    @property
    def scope(self):
        """The events this session's tabs see: of its system, or of every system for an administrator."""
        return "" if self.admin else self.system

    async def call(self, command, *args, **kwargs):
        """The server's command on this session's connection, in a worker thread (one at a time)."""
        return await self.run(lambda client: client.call(command, *args, **kwargs))

    async def run(self, work, *args, **kwargs):
        """work(client, *args, **kwargs) in a worker thread, alone on the connection."""
        return await run_in_threadpool(self._locked, work, args, kwargs)

    def _locked(self, work, args, kwargs):
        with self.lock:
            return work(self.client, *args, **kwargs)

    def csrf_matches(self, given):
        return isinstance(given, str) and hmac.compare_digest(given.encode(), self.csrf.encode())

    def close(self):
        """Revokes the session token on the server (when it still takes it) and closes the connection."""
        with self.lock:
            with contextlib.suppress(Exception):
                self.client.call("logout")
            self.client.close()

    def close_later(self):
        threading.Thread(target=self.close, name=f"closing the session of {self.user}", daemon=True).start()


class Sessions:
    def __init__(self, settings, ended):
        """ended(session, the live sessions of its scope): told of each session that ends."""
        self.settings, self._ended = settings, ended
        self._by_token = {}
        self._why = OrderedDict()

    def __len__(self):
        return len(self._by_token)

    def open(self, client, server_token, who):
        session = Session(secrets.token_urlsafe(32), who["user"], who["system"], who["role"], who["rights"],
                          client, server_token)
        self._by_token[session.token] = session
        return session

    def find(self, token):
        """The live session of the token, its idle time renewed; None for none (an ended one is closed)."""
        session = self._by_token.get(token) if isinstance(token, str) else None
        if session is None:
            return None
        why = self._past_time(session, time.monotonic())
        if why:
            self.finish(session, why)
            return None
        session.seen = time.monotonic()
        return session

    def end(self, session, why=""):
        """Forgets the session and tells its end (why: what the login page says to its cookie);
        whether it was live. The caller closes it."""
        if self._by_token.pop(session.token, None) is None:
            return False
        if why:
            self._why[session.token] = why
            while len(self._why) > ENDINGS_KEPT:
                self._why.popitem(last=False)
        self._ended(session, self.of_scope(session.scope))
        return True

    def finish(self, session, why=""):
        """Ends the session and closes it in the background."""
        if self.end(session, why):
            session.close_later()

    def why_ended(self, token):
        """Why the session of the cookie's token ended, once; "" for none told."""
        return self._why.pop(token, "") if isinstance(token, str) else ""

    def expire(self):
        """Ends and closes the sessions past their idle time or maximum age."""
        now = time.monotonic()
        for session in list(self._by_token.values()):
            why = self._past_time(session, now)
            if why:
                self.finish(session, why)

    def _past_time(self, session, now):
        if now - session.born > self.settings.max_age:
            return TOO_OLD
        return IDLE if now - session.seen > self.settings.idle else ""

    def end_all(self):
        """Ends every session; answers them, for the caller to close."""
        ended = list(self._by_token.values())
        for session in ended:
            self.end(session)
        return ended

    def of_scope(self, scope):
        return [session for session in self._by_token.values() if session.scope == scope]

    def with_tabs(self):
        return [session for session in self._by_token.values() if session.tabs]
