"""Steps per second through a running factory: 20 tasks of 100 steps, two stages whose services
do next to nothing, feed without pause, every step recorded and each task saved to HDF5 with its
registry checkpoint and index row. Baselines, measured in the same run: the pipeline alone (our
two stages fed and drained directly) and a bare chain of two multiprocessing processes.
Printed: steps per second (medians), the ratios, and the server's resident memory after the runs."""
import os
import statistics
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from bench_pipeline import STEPS, bare, ours, shared_memory_state
from orvane.bases import Instruction, ZentoTask, get_memory_by_pid
from orvane.factory import STATUS, AbstractFactory
from orvane.service import Service

TASKS, STEPS_PER_TASK, REPEAT = 20, 100, 3
ADDRESS = {"host": "127.0.0.1", "port": 1}


class Pass(Service):
    def execute(self, cache):
        return cache


class Value(Service):
    def __init__(self):
        super().__init__()
        self.finished = True

    def execute(self, cache):
        return {"v": np.array([cache["x"]], dtype=float)}


class BenchServer(AbstractFactory):
    def __init__(self, home):
        self.done = threading.Semaphore(0)
        super().__init__(home, level=20)

    def client(self):
        return ADDRESS

    def run(self, task):
        self.reset(task.tid, {"system": "bench"}, ckpt=self.registry("bench"))
        for sid in range(STEPS_PER_TASK):
            step = Instruction(task.tid, sid, {"x": sid}, "execute", name=task.name, user=task.user)
            step.system = "bench"
            self.feed(step, 0)
        final = Instruction(task.tid, -1, {}, "execute", jump=["Pass", "Value"], name=task.name,
                            user=task.user)
        final.system = "bench"
        self.feed(final, 0)

    def finalize(self, result):
        self.done.release()

    def start(self):
        pass

    def terminate(self, itself=True):
        with self.lock:
            self.manager["status"] = STATUS.SHUTDOWN


def factory_run(server, first_tid):
    started = time.perf_counter()
    for tid in range(first_tid, first_tid + TASKS):
        server.submit(ZentoTask(tid, {}, "Bench:/run", "bench"))
    for _ in range(TASKS):
        if not server.done.acquire(timeout=300):
            raise RuntimeError("the factory did not finish the tasks")
    return time.perf_counter() - started


def main():
    home = Path(tempfile.mkdtemp(prefix="bench_factory_"))
    server = BenchServer(home)
    server.signup("bench", "pw")
    server.mount("bench")
    server.attach("bench", "bench")
    server.login("bench", "pw")
    server.registry().create("Q0", {"setting": {"LO": 4.5e9}})
    server.build([Pass, Value], [(), ()])
    steps = TASKS * STEPS_PER_TASK
    rates = {"factory": [], "pipeline": [], "bare": []}
    try:
        for round_ in range(REPEAT):  # interleaved, so that all meet the same machine load
            rates["factory"].append(steps / factory_run(server, 1 + round_ * TASKS))
            rates["pipeline"].append(STEPS / ours(shared_memory_state()))
            rates["bare"].append(STEPS / bare())
        resident = get_memory_by_pid(os.getpid())
    finally:
        server.shutdown()
        for thread in server.monitors:
            thread.join(10)
    factory, pipeline, chain = (statistics.median(rates[k]) for k in ("factory", "pipeline", "bare"))
    print(f"factory {TASKS}x{STEPS_PER_TASK} steps recorded and saved, steps/s: ours {factory:.0f}, "
          f"baseline pipeline alone {pipeline:.0f}, ratio ours/baseline {factory / pipeline:.2f}")
    print(f"factory vs bare two-process chain, steps/s: ours {factory:.0f}, baseline {chain:.0f}, "
          f"ratio ours/baseline {factory / chain:.2f}")
    print(f"factory server resident memory after {REPEAT * TASKS} tasks: {resident:.1f} MiB")


if __name__ == "__main__":
    main()
