"""Interrupts (SIGINT) sent at random moments to executors under a steady stream of instructions:
each one stops in order, and nothing it shares with the others is left out of step.

The normal run sends 20 interrupts; `make stress` sends 200."""
import multiprocessing
import os
import queue
import random
import signal
import threading
import time

import pytest

from orvane.bases import Instruction
from orvane.executor import Executor
from orvane.service import Service

EXECUTORS = 4  # per round, all reading one input


class Steady(Service):
    """Finished from the start, so that every step handed on also counts "ready" under the lock:
    an interrupt can land in a manager round trip or while the lock is held."""

    def __init__(self, state):
        super().__init__()
        self.state = state
        self.finished = True

    def execute(self, instruction={}):
        pass

    def double(self, cache):
        return [cache[0] * 2, os.getpid()]

    def shutdown(self, wait=True):
        self.state[f"down {os.getpid()}"] = True


class Stream:
    """Feeds numbered instructions into `inbox` while collecting what arrives at `outbox`."""

    def __init__(self, inbox, outbox):
        self.inbox, self.outbox = inbox, outbox
        self.fed, self.out, self.seen = 0, [], set()
        self.running = True
        self.threads = [threading.Thread(target=self.feed), threading.Thread(target=self.drain)]
        for thread in self.threads:
            thread.start()

    def feed(self):
        while self.running:
            if self.inbox.qsize() < 20:
                self.inbox.put(Instruction(1, self.fed, [self.fed], "double"))
                self.fed += 1
            else:
                time.sleep(0.001)

    def drain(self):
        while self.running:
            try:
                step = self.outbox.get(timeout=0.05)
            except queue.Empty:
                continue
            self.out.append(step)
            self.seen.add(step.cache[1])

    def stop(self):
        """Ends feeding and draining; returns what is left in the output and in the input."""
        self.running = False
        for thread in self.threads:
            thread.join()
        return [rest(self.outbox), rest(self.inbox)]


def rest(box):
    items = []
    while True:
        try:
            items.append(box.get(timeout=0.5))
        except queue.Empty:
            return items


def one_round(shared, reap):
    state, lock = shared
    state["Steady"] = EXECUTORS
    state["status"] = "RUNNING"
    inbox, outbox = multiprocessing.Queue(), multiprocessing.Queue()
    current, following = multiprocessing.Value("i", EXECUTORS), multiprocessing.Value("i", 1)
    executors = [Executor(i, Steady, state, lock, inbox, outbox, current, following, (state,))
                 for i in range(EXECUTORS)]
    reap(executors)
    for executor in executors:
        executor.start()
    stream = Stream(inbox, outbox)
    try:
        for executor in executors:
            deadline = time.monotonic() + 20
            while executor.pid not in stream.seen:  # in its loop: it has handed a step on
                assert time.monotonic() < deadline, "an executor never took an instruction"
                time.sleep(0.005)
            time.sleep(random.uniform(0, 0.03))
            os.kill(executor.pid, signal.SIGINT)
            executor.join(10)
            assert executor.exitcode == 0, f"exit code {executor.exitcode}"
            assert state["status"] == "SHUTDOWN" and state.pop(f"down {executor.pid}")
            assert lock.acquire(timeout=5), "the lock was left held"
            lock.release()
            state["status"] = "RUNNING"  # the shared state still takes writes
    finally:
        handed_on, waiting = stream.stop()
    delivered = stream.out + handed_on
    # Every instruction fed is either handed on exactly once, whole, or still waiting.
    assert sorted(s.sid for s in delivered + waiting) == list(range(stream.fed))
    assert all(s.cache[0] == 2 * s.sid and list(s.lifetime)[-1] == "Steady->O" for s in delivered)
    assert current.value == EXECUTORS  # an interrupt does not count a stage down


@pytest.mark.parametrize("interrupts", [pytest.param(200, marks=pytest.mark.stress), 20])
def test_interrupts_at_random_moments_stop_each_executor_in_order(shared, reap, interrupts):
    for _ in range(interrupts // EXECUTORS):
        one_round(shared, reap)
