"""The commands on logins, in the forms clients call them. A login belongs to its connection: made
by `login` (with the password, or with a session token in its place), it ends with the connection
(the remote-call server tells `ended`), with `logout`, or when an administrator ends it. A name is
the account's in any letter case, and the login, its message queue and its role go by the name
as stored. Wrong names and wrong passwords look alike and cost alike, and guessing is throttled
(zento.server.throttle). Their signatures and documentation texts are the ones clients see."""
from __future__ import annotations

from collections import deque

import kybo
from orvane.factory import QUEUES

from zento.checks import integer, plain_name
from zento.server.roles import ADMIN
from zento.server.sessions import MOST_DAYS, digest, is_token

WRONG = "Wrong user name or password!"   # for a name without an account as for a wrong password
MAX_SECRET = 1024                        # characters of a password or token


class SessionForms:
    # -- without login ----------------------------------------------------------------------------

    def login(self, user: str, password: str = "907158") -> str:
        """Log in: this connection acts as the user, on the user's system, from now on"""
        plain_name("user name", user)  # every account's name is one; a long one is no lookup
        secret(password)
        name, host = self.account_name(user) or user, self.client()["host"]
        if is_token(password) and self.sessions.user_of(password) == name:
            return self._logged_in(name, self._bind(name), digest(password))
        self.throttle.admit(name, host)
        try:
            with self._registry_lock:
                self.open_registry(self.account.verify(name, password))
                reply = super().login(name, password)
        except (LookupError, PermissionError) as error:
            if not wrong_credentials(error):
                raise
            self.throttle.failed(name, host)
            raise PermissionError(WRONG) from None
        self.throttle.succeeded(name, host)
        return self._logged_in(name, reply)

    # -- the caller's own -------------------------------------------------------------------------

    def issue_token(self, days: int = 30) -> dict:
        """A session token: a later connection logs in with it in place of your password (`zento
        login` keeps it so), until it expires after `days`, `logout` revokes it or your password
        changes. Only a login with the password issues one."""
        integer("days", days, 1, MOST_DAYS)
        login = self.logins.get(self._address())
        if login is None or login.token:
            raise PermissionError("a session token cannot issue another: log in with the password")
        token, _, expires = self.sessions.issue(login.user, days)
        return {"token": token, "user": login.user, "expires": expires}

    def log_out(self, token: str = "") -> str:
        """End this connection's login and revoke the session token it came with, or `token` (one
        of your own)"""
        address, user = self._address(), self.system("self")
        login = self.logins.get(address)
        if token:
            if self.sessions.user_of(secret(token)) != user:
                raise LookupError("no such session token of yours")
            revoked = digest(token)
        else:
            revoked = login.token if login is not None else ""
        if revoked:
            self.sessions.revoke(revoked)
            self.logins.end_revoked(lambda other: other.token == revoked)
        self.logins.end(address)
        return "logged out"

    def change_password(self, password: str, new: str) -> str:
        """Change your password, given the present one; every session token of yours is revoked"""
        user, host = self.system("self"), self.client()["host"]
        new_password(new)
        self.throttle.admit(user, host)
        try:
            reply = self.account.passwd(user, secret(password), new)
        except PermissionError as error:
            if wrong_credentials(error):
                self.throttle.failed(user, host)
            raise
        self.throttle.succeeded(user, host)
        self.sessions.revoke_all(user)
        self.logins.end_revoked(lambda other: other.user == user, keep=self._address())
        return reply

    # -- administration ---------------------------------------------------------------------------

    def reset_password(self, user: str, new: str) -> str:
        """Set a user's password without the present one; the user's session tokens are revoked"""
        new_password(new)
        name = self.account_name(user)
        if name is None:
            raise LookupError(f"no account {user!r}")
        reply = self.account.setpasswd(name, new)
        self.sessions.revoke_all(name)
        self.logins.end_revoked(lambda other: other.user == name)
        return reply

    def live_logins(self) -> list:
        """The logins of the connections open now: user, host, port, since and the last call"""
        return self.logins.listed()

    def end_login(self, host: str, port: int) -> str:
        """End the login of the connection at host:port, and the connection"""
        login = self.logins.get((host, port))
        if login is None:
            raise LookupError(f"no login at {host}:{port}")
        self.logins.end((host, port))
        if self.rpc is not None:
            self.rpc.disconnect(host, port)
        return f"ended the login of {login.user} at {host}:{port}"

    # -- the connection's life --------------------------------------------------------------------

    def ended(self, client):
        """The remote-call server's word that a connection closed: its login goes with it."""
        self.logins.end(tuple(client.values()))

    def account_name(self, user):
        """The stored name of the account `user` names in any letter case (the first made), or None."""
        found = self.database.execute("SELECT USER FROM user WHERE USER = ? COLLATE NOCASE ORDER BY ID LIMIT 1",
                                      [user])
        return found[0][0] if found else None

    def _address(self):
        return tuple(self.client().values())

    def _bind(self, user):
        """Binds this connection to the account as the account manager's login does, without a
        password (a session token stood for it); its reply."""
        found = self.database.execute("SELECT SYSTEM FROM user WHERE USER = ?", [user])
        system = found[0][0] if found else ""
        if not system:
            raise PermissionError(f"{user} not attached to any system!")
        with self._registry_lock:
            registry = self.open_registry(system)
            self.account.connection[self._address()] = (user, system)
            queues = self.account.msgqueue(QUEUES.ALL)
            if user not in queues:
                queues[user] = deque(maxlen=queues[QUEUES.ADMIN].maxlen)   # bounded as every user's is
            return f"LOGINED[{user}], {registry.load('')}"

    def _logged_in(self, user, reply, token=""):
        """Counts the connection as logged in with the remote-call server and keeps the login;
        the reply, with paths under the home shown relative to it for all but administrators."""
        address = self._address()
        try:
            kybo.log_in()
        except ConnectionRefusedError:
            self.logins.end(address)
            raise
        self.logins.made(address, user, token)
        return reply if self.roles.of(user)[0] == ADMIN else self.relative(reply)


def wrong_credentials(error):
    """Whether the account manager refused a name it does not know or a password that is wrong."""
    return isinstance(error, LookupError) or str(error) == "Wrong password!"


def secret(text):
    if len(text) > MAX_SECRET:
        raise ValueError(f"a password must be at most {MAX_SECRET} characters")
    return text


def new_password(text):
    if not text:
        raise ValueError("a password is required")
    secret(text)
