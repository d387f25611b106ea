"""Session tokens: what the command line keeps instead of a password. A token is PREFIX and 32
random bytes (43 URL-safe characters), given out once; the server keeps only its SHA-256, in its
own table of checkpoint.db, with the account's stored name and when it expires. `login` takes a
token in place of the password: it logs a connection in as its account until it expires, is
revoked by `logout`, or the account's password changes.

    session(HASH     TEXT PRIMARY KEY   hex SHA-256 of the token
            USER     TEXT               the account's stored name
            CREATED  TEXT               time stamp
            EXPIRES  REAL               seconds since the epoch)"""
import hashlib
import secrets
import time

from orvane.bases import timestamp

TABLE = """CREATE TABLE IF NOT EXISTS session (
    HASH TEXT PRIMARY KEY, USER TEXT NOT NULL, CREATED TEXT NOT NULL, EXPIRES REAL NOT NULL)"""
COLUMNS = ("hash", "user", "created", "expires")
MOST_DAYS = 365
PREFIX = "zento-session-"
LENGTH = len(PREFIX) + 43


def is_token(text):
    """Whether a login's password has the form of a token (a password may too: it is then
    checked as a password when no token matches)."""
    return len(text) == LENGTH and text.startswith(PREFIX)


def digest(token):
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).hexdigest()


class Sessions:
    def __init__(self, db):
        """The session tokens of `db`, whose table the server's migrations make."""
        self.db = db

    def issue(self, user, days):
        """A new token for the account: (token, its digest, expiry time stamp)."""
        token, now = PREFIX + secrets.token_urlsafe(32), time.time()
        expires = now + days * 86400
        self.db.execute("DELETE FROM session WHERE EXPIRES < ?", [now])
        self.db.execute("INSERT INTO session (HASH, USER, CREATED, EXPIRES) VALUES (?, ?, ?, ?)",
                        [digest(token), user, timestamp(), expires])
        return token, digest(token), time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(expires))

    def user_of(self, token):
        """The stored name of the account the token stands for, or None."""
        found = self.db.execute("SELECT USER FROM session WHERE HASH = ? AND EXPIRES > ?",
                                [digest(token), time.time()])
        return found[0][0] if found else None

    def revoke(self, hashed):
        self.db.execute("DELETE FROM session WHERE HASH = ?", [hashed])

    def revoke_all(self, user):
        self.db.execute("DELETE FROM session WHERE USER = ?", [user])
