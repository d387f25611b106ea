"""The web dashboard as tests meet it: the accounts of each role, logging in through the form, the
page's CSRF token, and the real `zento web` program on a free port."""
import re
import signal
import subprocess

from serving import ADMIN_PASSWORD, environment

CHROMIUM = "/usr/bin/chromium"
ACCOUNTS = {"admin": ("admin", ADMIN_PASSWORD, "lab"), "alice": ("user", "pw-alice", "lab"),
            "gus": ("guest", "pw-gus", "lab"), "vera": ("user", "pw-vera", "lab2")}


def hidden(page, name):
    return re.search(rf'name="{name}" value="([^"]*)"', page).group(1)


def login(client, user, password=None):
    """Logs the TestClient in through the form; the answer to the form's POST."""
    form = client.get("/login").text
    password = ACCOUNTS[user][1] if password is None else password
    return client.post("/login", data={"user": user, "password": password, "csrf": hidden(form, "csrf")})


def csrf(client):
    """The CSRF token the page shell carries for the logged-in client."""
    return re.search(r'data-csrf="([^"]*)"', client.get("/queue").text).group(1)


class Dashboard:
    """The real `zento web` program serving the web app on a free port of 127.0.0.1."""

    def __init__(self, program, server_port):
        self.process = subprocess.Popen([str(program), "web", "--port", "0", "--server-port", str(server_port)],
                                        env=environment(program), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        found = re.search(r"serving on (http://[\d.]+:\d+)", line)
        assert found, f"zento web did not start: {line}{self.process.stdout.read() if self.process.poll() else ''}"
        self.url = found.group(1)

    def close(self):
        self.process.terminate()
        assert self.process.wait(30) in (0, -signal.SIGTERM)   # uvicorn may end as the signal asks, once shut down
