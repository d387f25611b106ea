"""Many clients at once on the real `zento serve`, each on a connection and an account of its own
(four systems between them): each submits its tasks with random priorities while querying the
registry, polling progress, looking at the steps of its running tasks and fetching the data of
its finished ones. Every task finishes, every step is recorded once and in step order, every call
is answered, and the memory of the server and its workers stays bounded. Tasks per minute, steps
per second and the peak memory are printed.

The normal run has 4 clients of 3 tasks; `make stress` 16 clients of 20 tasks, each of 50 steps."""
import random
import threading
import time

import numpy as np
import pytest

from processes import resident, session_processes
from serving import ENDED

POINTS = 50
BODY = {"experiment": "rabi", "amplitudes": {"points": POINTS}, "shots": 100}
SYSTEMS = ["lab", "lab1", "lab2", "lab3"]
POLL = 0.2            # s between a client's rounds of looking
MEMORY_POLL = 0.5     # s between samples of the server's memory
GROWTH_BOUND = 1 << 30  # bytes: a leak guard far above the growth measured


class Client(threading.Thread):
    """One client: submits its tasks, then looks after them until each has ended and its data
    have been fetched and checked. Every call and every answer is counted."""

    def __init__(self, proxy, tasks, seed):
        super().__init__(daemon=True)
        self.proxy, self.tasks, self.rng = proxy, tasks, random.Random(seed)
        self.calls, self.answers, self.failures = 0, 0, []
        self.unchecked, self.finished, self.done_at = [], [], None

    def call(self, name, *args, **kwargs):
        self.calls += 1
        try:
            answer = getattr(self.proxy, name)(*args, **kwargs)
        except Exception as error:
            self.failures.append(f"{name}{args}: {type(error).__name__}: {error}")
            return None
        self.answers += 1
        return answer

    def look_around(self):
        self.call("query", "Q0.setting.pi_amp")
        self.call("progress")
        if self.unchecked:
            self.call("fetch", self.rng.choice(self.unchecked))

    def run(self):
        for _ in range(self.tasks):
            tid = self.call("submit", BODY, priority=self.rng.randint(-5, 5))
            if tid is not None:
                self.unchecked.append(tid)
            self.look_around()
        while self.unchecked:
            for tid in list(self.unchecked):
                entry = self.call("journal", tid)
                if entry is None or entry["state"] not in ENDED:
                    continue
                self.unchecked.remove(tid)
                self.check(tid, entry["state"], self.call("load", tid))
            self.look_around()
            time.sleep(POLL)
        self.done_at = time.monotonic()

    def check(self, tid, state, saved):
        steps = saved["data"] if isinstance(saved, dict) else {}
        in_order = np.array_equal(steps.get("amplitude"), np.linspace(0.0, 1.0, POINTS))
        if state != "Finished" or not in_order or {len(values) for values in steps.values()} != {POINTS}:
            self.failures.append(f"Task[{tid}] {state}: steps {str(steps)[:200]}")
        else:
            self.finished.append(tid)


class MemoryWatch(threading.Thread):
    """Samples the resident memory of the server and of its workers until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True

    def run(self):
        while self.running:
            by_process = {pid: resident(pid) for pid in session_processes(self.pid)}
            server = by_process.pop(self.pid, 0)
            self.samples.append((server, sum(by_process.values())))
            time.sleep(MEMORY_POLL)


@pytest.mark.parametrize("clients, tasks", [pytest.param(16, 20, marks=pytest.mark.stress), (4, 3)])
def test_many_clients_at_once_get_every_task_done_and_every_reply(serve, clients, tasks):
    served = serve()
    admin = served.connect()
    proxies = []
    for number in range(clients):
        user = f"client{number:02d}"
        admin.adduser(user, SYSTEMS[number % len(SYSTEMS)], f"pw-{user}")
        proxies.append(served.connect(user, f"pw-{user}"))
    watch = MemoryWatch(served.process.pid)
    watch.start()
    started = time.monotonic()
    crowd = [Client(proxy, tasks, seed) for seed, proxy in enumerate(proxies)]
    for client in crowd:
        client.start()
    for client in crowd:
        client.join(3600)
    seconds = max(client.done_at or time.monotonic() for client in crowd) - started
    watch.running = False
    watch.join()

    done = sum(len(client.finished) for client in crowd)
    calls, answers = sum(client.calls for client in crowd), sum(client.answers for client in crowd)
    server_peak, workers_peak = (max(sample[i] for sample in watch.samples) for i in (0, 1))
    total = [sum(sample) for sample in watch.samples]
    print(f"\n{clients} clients x {tasks} tasks of {POINTS} steps: {done} finished in {seconds:.1f} s, "
          f"{done * 60 / seconds:.1f} tasks/min, {done * POINTS / seconds:.1f} steps/s; {answers} of {calls} "
          f"calls answered; peak RSS server {server_peak >> 20} MiB, workers {workers_peak >> 20} MiB, "
          f"together {max(total) >> 20} MiB (at start {total[0] >> 20} MiB)")
    assert [failure for client in crowd for failure in client.failures] == []
    assert done == clients * tasks and answers == calls
    assert max(total) - total[0] < GROWTH_BOUND
