"""What a login costs on a real `zento serve`: a new connection that logs in with a password
(announcement, login, first command) against the account manager checking the same password in
this process, which is the floor: the rest is the wire and the gate. Also a login with a session
token, which checks no password. The server runs in a process of its own on 127.0.0.1."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import kybo
from orvane.bases.ledger import DataBase, ZentoAccount

REPEAT = 21
PASSWORD = "bench-password"


def serve(home):
    env = dict(os.environ, ZENTO_ADMIN_PASSWORD=PASSWORD)
    process = subprocess.Popen([sys.executable, "-m", "zento", "serve", "--home", home, "--port", "0"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in process.stdout:
        found = re.search(r"serving on [\d.]+:(\d+)", line)
        if found:
            return process, int(found.group(1))
    raise RuntimeError("zento serve did not start")


def median_ms(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def main():
    with tempfile.TemporaryDirectory() as scratch:
        kybo.ilog(name="bench", logdir=os.path.join(scratch, "log"), level=30)
        account = ZentoAccount(scratch, DataBase(scratch))
        account.signup("bench", PASSWORD)
        account.attach("bench", "lab")
        floor = median_ms(lambda: account.verify("bench", PASSWORD))
        process, port = serve(os.path.join(scratch, "home"))
        try:
            def password_login():
                with kybo.connect("ZentoServer", port=port) as proxy:
                    proxy.login("admin", PASSWORD)
                    proxy.system("self")

            password_login()   # the system's registry is loaded at the first login
            ours = median_ms(password_login)
            with kybo.connect("ZentoServer", port=port) as proxy:
                proxy.login("admin", PASSWORD)
                token = proxy.token()["token"]

            def token_login():
                with kybo.connect("ZentoServer", port=port) as proxy:
                    proxy.resume(token)
                    proxy.system("self")
            by_token = median_ms(token_login) if token else None
        finally:
            process.terminate()
            process.wait(60)
    print(f"password check in-process (floor): {floor:.2f} ms")
    print(f"connect, log in with the password, one command: {ours:.2f} ms "
          f"({ours - floor:.2f} ms above the floor)")
    if by_token is not None:
        print(f"connect, log in with a session token, one command: {by_token:.2f} ms")


if __name__ == "__main__":
    main()
