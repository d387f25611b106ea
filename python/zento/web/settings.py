"""What the web app is told: where the server is and how to reach it, and how long sessions and
login attempts are remembered."""
from dataclasses import dataclass

from zento.protocol import DEFAULT_PORT


@dataclass(frozen=True)
class Settings:
    server_host: str = "127.0.0.1"
    server_port: int = DEFAULT_PORT
    cafile: str | None = None           # the server speaks TLS: trust its certificate from this CA
    certfile: str | None = None         # the certificate shown to a server that asks for one
    keyfile: str | None = None
    secure: bool = False                # the web app itself is served over TLS: cookies only go there
    idle: float = 1800.0                # s a session lives without a request
    max_age: float = 12 * 3600.0        # s a session lives at most
    max_sessions: int = 200             # each holds a connection to the server
    login_failures: int = 5             # failed logins an address may make within `login_window`
    login_window: float = 300.0         # s

    def connect(self, user, password):
        """A zento.Client logged in as the user (raises what the server answers)."""
        from zento.client.client import Client

        return Client(self.server_host, self.server_port, user, password, timeout=15.0,
                      cafile=self.cafile, certfile=self.certfile, keyfile=self.keyfile)
