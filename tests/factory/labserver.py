"""A small server on the factory, as a lab would write one: its run feeds one instruction per step
of the task body plus the final one, through two stage services in worker processes of their
own. Fixtures start it on a fresh home with a logged-in user and stop everything afterwards."""
import threading
import time

import numpy as np
from orvane.bases import STATES, Instruction, ZentoTask
from orvane.factory import STATUS, AbstractFactory
from orvane.service import Service

USER, PASSWORD, SYSTEM = "u1", "pw1", "lab"
ADDRESS = {"host": "127.0.0.1", "port": 40001}
STAGES = ["Scale", "Measure"]


class Scale(Service):
    """First stage: x -> 2x; a step whose x is "boom" fails here."""

    def execute(self, cache):
        if cache.get("x") == "boom":
            raise ValueError("cannot scale boom")
        return {"y": np.array([2.0 * cache["x"]])}


class Measure(Service):
    """Last stage: each result leaving it is ready for the watcher."""

    def __init__(self, offset=0.0):
        super().__init__()
        self.offset = offset
        self.finished = True

    def execute(self, cache):
        if "y" not in cache:
            return cache
        return {"y": cache["y"] + self.offset, "y2": cache["y"] ** 2}


class LabServer(AbstractFactory):
    """run: body {"xs": [...], "wait": seconds between steps}; one caller address at a time."""

    def __init__(self, home, **kwargs):
        self.address = dict(ADDRESS)
        self.terminated = []
        self.started_again = 0
        self.runs = []
        self.saved = []
        super().__init__(home, **kwargs)

    def client(self):
        return self.address

    def run(self, task):
        self.runs.append(task.tid)
        system = task.system or SYSTEM
        self.reset(task.tid, {"system": system}, ckpt=self.registry(system))
        for sid, x in enumerate(task.task.get("xs", [])):
            self.feed(self.instruction(task, sid, {"x": x}, system), task.task.get("wait", 0))
        self.feed(self.instruction(task, -1, {}, system, jump=list(STAGES)), 0)

    @staticmethod
    def instruction(task, sid, cache, system, jump=()):
        step = Instruction(task.tid, sid, cache, "execute", jump=list(jump), name=task.name,
                           user=task.user, priority=task.priority)
        step.system = system
        return step

    def finalize(self, result):
        self.saved.append(result["meta"]["tid"])

    def start(self):
        self.started_again += 1

    def terminate(self, itself=True):
        self.terminated.append(itself)
        stop_threads(self)


def stop_threads(server):
    """Sets the shutdown status and joins every monitor thread but the calling one."""
    with server.lock:
        server.manager["status"] = STATUS.SHUTDOWN
    for thread in getattr(server, "monitors", []):
        if thread is not threading.current_thread():
            thread.join(10)
            assert not thread.is_alive(), f"{thread.name} did not end"


def login(server, user=USER, password=PASSWORD, system=SYSTEM):
    server.signup(user, password)
    server.mount(system)
    server.attach(user, system)
    return server.login(user, password)


def task(tid, xs, name="Sweep:/Q0", priority=0, **body):
    return ZentoTask(tid, {"xs": list(xs), **body}, name, USER, priority)


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.02)


def settled(server, tid):
    """Saved by the finishing loop, or canceled."""
    return tid in server.saved or server.track(tid)["status"] == STATES.CANCELED


def close(server):
    """Ends a server's threads and workers, whatever state it is in."""
    stop_threads(server)
    for stage in getattr(server.pipeline, "pool", []):
        for worker in stage:
            if worker.pid is not None:
                worker.terminate()
                worker.join(10)


