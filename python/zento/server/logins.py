"""The live logins: one per connection, made by `login` or `resume`, ended with the connection
(the remote-call server says when) or by `logout`. The account manager's connection table holds
the binding itself, (user, system) by (host, port); this table adds when the login was made, when
its connection last called, and the session token it came with, if any."""
import threading
from dataclasses import dataclass, field

from orvane.bases import timestamp


@dataclass
class Login:
    user: str
    token: str = ""                 # digest of the session token it came with
    since: str = field(default_factory=timestamp)
    last: str = field(default_factory=timestamp)


class Logins:
    def __init__(self, account):
        self.account = account
        self._lock = threading.Lock()
        self._by_address = {}

    def made(self, address, user, token=""):
        with self._lock:
            self._by_address[address] = Login(user, token)

    def called(self, address):
        login = self._by_address.get(address)
        if login is not None:
            login.last = timestamp()

    def get(self, address):
        return self._by_address.get(address)

    def end(self, address):
        """Forgets the login of the connection at `address`, binding and all."""
        with self._lock:
            self._by_address.pop(address, None)
            self.account.connection.pop(address, None)

    def end_revoked(self, revoked, keep=None):
        """Ends the logins that came with a session token revoked(login) says is revoked now, but
        the one at `keep`: a revoked token keeps no connection logged in."""
        with self._lock:
            gone = [address for address, login in self._by_address.items()
                    if login.token and address != keep and revoked(login)]
        for address in gone:
            self.end(address)

    def listed(self):
        """The logins still bound (`attach` unbinds a moved user's)."""
        bound = self.account.connection
        with self._lock:
            return [{"user": login.user, "host": host, "port": port, "since": login.since, "last": login.last}
                    for (host, port), login in self._by_address.items() if (host, port) in bound]
