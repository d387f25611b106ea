"""Dispatch through a real `zento serve` over remote calls: how long a submitted task waits before
its first step starts, and the gap between two tasks that follow each other.

The server runs its own pipeline (compiler, simulated device), timed (dispatch_stages.py): each
step's data carry when its compiler began and when the device finished. Short tasks of 5 steps
(a Rabi sweep of 5 points), each fitted, saved and committed as usual.
- submit -> first step: one task at a time on an idle server, from the client's submit call to
  the start of the task's first step;
- gap between tasks: tasks submitted all at once, from the end of one task's last step to the
  start of the next one's first step (the fit, the save and the commit of the one, the start of
  the other).
Printed: the median and the 99th percentile over 200 tasks of each (absolute figures: there is
no baseline)."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kybo

TASKS = 200
WARM_UP = 5
BODY = {"experiment": "rabi", "amplitudes": {"start": 0.0, "stop": 1.0, "points": 5}}
PASSWORD = "bench-pw"
ENDED = ("Finished", "Failed", "Canceled")
HERE = Path(__file__).resolve().parent


def serve(home):
    """`zento serve` on a free port with the timed stages; its process and port."""
    config = home / "bench.toml"
    config.write_text('[pipeline]\nstages = ["dispatch_stages:TimedCompiler", "dispatch_stages:TimedDevice"]\n'
                      '[limits]\nsubmits_per_minute = 100000\n')   # the bench submits faster than a user
    env = dict(os.environ, ZENTO_ADMIN_PASSWORD=PASSWORD,
               PYTHONPATH=os.pathsep.join([str(HERE), *sys.path[1:]]))
    process = subprocess.Popen([sys.executable, "-m", "zento", "serve", "--home", str(home), "--port", "0",
                                "--config", str(config)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    for line in process.stdout:
        found = re.search(r"serving on [\d.]+:(\d+)", line)
        if found:
            return process, int(found.group(1))
    raise RuntimeError(f"zento serve ended ({process.wait()}) before serving")


def ended(client, tid, poll=0.002):
    """Waits for the task's end, looking every `poll` seconds; when its first step started and its
    last step ended."""
    while client.journal(tid)["state"] not in ENDED:
        time.sleep(poll)
    saved = client.load(tid)
    if not isinstance(saved, dict):
        raise RuntimeError(f"task {tid}: {saved}")
    return float(saved["data"]["started"].min()), float(saved["data"]["ended"].max())


def percentiles(values):
    ordered = sorted(values)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]


def main():
    home = Path(tempfile.mkdtemp(prefix="bench_dispatch_"))
    process, port = serve(home)
    try:
        client = kybo.connect("ZentoServer", port=port, timeout=60)
        client.login("admin", PASSWORD)
        for _ in range(WARM_UP):
            ended(client, client.submit(BODY))
        waits = []
        for _ in range(TASKS):
            submitted = time.time()
            tid = client.submit(BODY)
            waits.append(ended(client, tid)[0] - submitted)
        tids = [client.submit(BODY) for _ in range(TASKS)]
        ended(client, tids[-1], poll=0.05)   # calmly: a client's polls take the server's time too
        times = [ended(client, tid) for tid in tids]
        gaps = [after[0] - before[1] for before, after in zip(times, times[1:])]
        client.shutdown()
        client.close()
    finally:
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            process.kill()
    for label, values in (("submit (remote call) -> first step start", waits),
                          ("gap between back-to-back tasks (5 steps each)", gaps)):
        p50, p99 = percentiles(values)
        print(f"dispatch {label}, over {len(values)} tasks: ours p50 {p50 * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
