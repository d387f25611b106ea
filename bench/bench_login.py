"""What a login costs on a real `zento serve`: a new connection that logs in (announcement, login,
first command) with the password and with a session token, against the floor of the password
checks a login makes (the account manager's, in this process). And what the guards a login now
passes add, measured alone: the stored name's lookup, the throttle, the role (for how its reply
shows paths) and the kybo bookkeeping are the difference between a password login and those
checks. The server runs in a process of its own on 127.0.0.1."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import kybo
from orvane.bases.ledger import DataBase, ZentoAccount

from zento.server.roles import Roles
from zento.server.throttle import Throttle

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
        db = DataBase(scratch)
        account = ZentoAccount(scratch, db)
        account.signup("bench", PASSWORD)
        account.attach("bench", "lab")
        roles, throttle = Roles(db), Throttle()
        roles.setup()
        roles.grant("bench", "user")
        check = median_ms(lambda: account.verify("bench", PASSWORD))

        def guards():
            db.execute("SELECT USER FROM user WHERE USER = ? COLLATE NOCASE ORDER BY ID LIMIT 1", ["BENCH"])
            throttle.admit("bench", "127.0.0.1")
            throttle.succeeded("bench", "127.0.0.1")
            roles.of("bench")
        added = median_ms(guards)
        process, port = serve(os.path.join(scratch, "home"))
        try:
            def password_login():
                with kybo.connect("ZentoServer", port=port) as proxy:
                    proxy.login("admin", PASSWORD)
                    proxy.system("self")

            password_login()   # the system's registry is loaded at the first login
            by_password = median_ms(password_login)
            with kybo.connect("ZentoServer", port=port) as proxy:
                proxy.login("admin", PASSWORD)
                token = proxy.token()["token"]

            def token_login():
                with kybo.connect("ZentoServer", port=port) as proxy:
                    proxy.login("admin", token)
                    proxy.system("self")
            by_token = median_ms(token_login)
        finally:
            process.terminate()
            process.wait(60)
    # a password login checks the password twice: once to open the system's registry, once in
    # the account manager's login
    print(f"password checks of a login, in-process (the floor): {2 * check:.2f} ms")
    print(f"connect, log in with the password, one command: {by_password:.2f} ms "
          f"({by_password - 2 * check:.2f} ms above the floor)")
    print(f"connect, log in with a session token, one command: {by_token:.2f} ms")
    print(f"the guards a login passes (stored name, throttle, role), alone: {added:.3f} ms")


if __name__ == "__main__":
    main()
