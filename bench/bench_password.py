"""The cost of one password check at login: ZentoAccount.verify of an account stored in the salted
form (one PBKDF2-HMAC-SHA256 of the stored iterations plus one database lookup) against
hashlib.pbkdf2_hmac doing the same derivation alone. Four threads verifying at once show that the
hash runs without the GIL: on two or more free cores they take less than four verifications in a
row."""
import hashlib
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_registry import compare, median_time  # noqa: E402

import kybo  # noqa: E402
from orvane.bases.ledger import DataBase, ZentoAccount  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as home:
        kybo.ilog(name="bench", logdir=os.path.join(home, "log"), level=30)
        db = DataBase(home)
        account = ZentoAccount(home, db)
        account.signup("bench", "correct horse")
        account.attach("bench", "lab")
        (stored,) = db.execute("SELECT PASSWORD FROM user WHERE USER = 'bench'")[0]
        _, iterations, salt, _ = stored.split("$")
        ours = median_time(account.verify, "bench", "correct horse")
        baseline = median_time(hashlib.pbkdf2_hmac, "sha256", b"correct horse",
                               bytes.fromhex(salt), int(iterations))

        def verify_in_threads(count):
            threads = [threading.Thread(target=account.verify, args=("bench", "correct horse"))
                       for _ in range(count)]
            start = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return time.perf_counter() - start

        together = median_time(verify_in_threads, 4)
    print(f"stored form: pbkdf2-sha256, {iterations} iterations, {len(salt) // 2}-byte salt")
    compare("verify one password", ours, baseline)
    print(f"4 threads verifying at once: {together * 1e3:.2f} ms, in a row {4 * ours * 1e3:.2f} ms "
          f"({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
