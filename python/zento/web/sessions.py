"""Browser sessions: a random token in an HttpOnly cookie names one, and the session holds that
user's own connection to the server (so the server sees who acts), the CSRF token of its pages, and
its open tabs. A session ends at logout, after `idle` seconds without a request, or `max_age`
seconds after its login; its connection is closed then and its token is worth nothing."""
import hmac
import secrets
import threading
import time
from dataclasses import dataclass, field

from starlette.concurrency import run_in_threadpool

COOKIE = "zento_session"


@dataclass(eq=False)
class Session:
    token: str
    user: str
    system: str
    role: str
    rights: str
    client: object
    password: str = field(repr=False)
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


class Sessions:
    def __init__(self, settings):
        self.settings = settings
        self._by_token = {}

    def __len__(self):
        return len(self._by_token)

    def open(self, client, password, who):
        session = Session(secrets.token_urlsafe(32), who["user"], who["system"], who["role"], who["rights"],
                          client, password)
        self._by_token[session.token] = session
        return session

    def find(self, token):
        """The live session of the token, its idle time renewed; None for none (an ended one is closed)."""
        session = self._by_token.get(token) if isinstance(token, str) else None
        if session is None:
            return None
        now = time.monotonic()
        if now - session.seen > self.settings.idle or now - session.born > self.settings.max_age:
            self.end(session)
            return None
        session.seen = now
        return session

    def end(self, session):
        """Forgets the session and closes its connection; its tabs are told by the caller."""
        if self._by_token.pop(session.token, None) is not None:
            threading.Thread(target=session.client.close, daemon=True).start()

    def expired(self):
        """Ends and answers the sessions past their idle time or maximum age."""
        now = time.monotonic()
        gone = [session for session in self._by_token.values()
                if now - session.seen > self.settings.idle or now - session.born > self.settings.max_age]
        for session in gone:
            self.end(session)
        return gone

    def end_all(self):
        for session in list(self._by_token.values()):
            self.end(session)

    def of_scope(self, scope):
        return [session for session in self._by_token.values() if session.scope == scope]
