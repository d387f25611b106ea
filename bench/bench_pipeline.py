"""Per-instruction overhead of a two-stage pipeline whose services do nothing, against a bare
chain of two multiprocessing processes joined by multiprocessing queues of the same capacities
(input 1, between the stages 1, result 1) moving the same Instruction objects.

Our executors read the shared status, stamp each instruction three times per stage, time the
call and call the service method by name; the bare chain only takes and puts. Our pipeline runs
with each kind of shared state: a manager's dictionary (a round trip to the manager process per
read) and the factory's SharedState (shared memory), the one the factory uses.
A second baseline, the same bare chain whose relays also stamp and time each instruction as
every stage must (three time labels and a duration per stage), shows how much of the difference
is the extra data the instructions carry from stage to stage.
Printed: instructions per second, medians of repeated runs, and the ratios ours/baseline."""
import multiprocessing
import statistics
import threading
import time

from orvane.bases import Finish, Instruction
from orvane.factory import STATUS, SharedState
from orvane.pipeline import Pipeline, Stage
from orvane.service import Service

REPEAT = 7
STEPS = 2000


class Idle(Service):
    def execute(self, instruction={}):
        pass

    def work(self, cache):
        return cache


class Idle2(Idle):
    pass


def steps():
    return [Instruction(1, sid, [sid], "work") for sid in range(STEPS)]


def drive(put, get, items):
    """Feeds items from a thread while taking as many results; returns the seconds spent."""
    started = time.perf_counter()
    feeder = threading.Thread(target=lambda: [put(i) for i in items])
    feeder.start()
    for _ in items:
        get()
    feeder.join()
    return time.perf_counter() - started


def shared_memory_state():
    state = SharedState()
    state.update({"status": STATUS.RUNNING, "ready": 0})
    return state


def ours(shared):
    """shared: the state the executors read, a manager's dictionary or a SharedState."""
    lock = multiprocessing.Lock()
    line = Pipeline(1, lock, shared)
    line.initialize([Stage(Idle, 1, 1), Stage(Idle2, 1, 1)])
    line.power("on")
    try:
        drive(line.put, line.result, steps()[:100])  # warm-up
        return drive(line.put, line.result, steps())
    finally:
        line.power("off")


def relay(inbox, outbox, stamped):
    name = multiprocessing.current_process().name
    while True:
        item = inbox.get()
        if stamped:
            item.timestamp(name + "->I")
            item.timestamp(name + "->X")
            item.duration[name[:3]] = 0.0
            item.timestamp(name + "->O")
        outbox.put(item)
        if isinstance(item, Finish):
            return


def bare(stamped=False):
    queues = [multiprocessing.Queue(1) for _ in range(3)]
    workers = [multiprocessing.Process(target=relay, args=(queues[i], queues[i + 1], stamped),
                                       name=f"Idle{i}") for i in range(2)]
    for w in workers:
        w.start()
    try:
        drive(queues[0].put, queues[2].get, steps()[:100])
        return drive(queues[0].put, queues[2].get, steps())
    finally:
        for w in workers:
            w.terminate()
            w.join()


def main():
    rates = {"manager": [], "shared": [], "bare": [], "stamped": []}
    with multiprocessing.Manager() as manager:
        for _ in range(REPEAT):  # interleaved, so that all meet the same machine load
            rates["manager"].append(STEPS / ours(manager.dict(status=STATUS.RUNNING, ready=0)))
            rates["shared"].append(STEPS / ours(shared_memory_state()))
            rates["bare"].append(STEPS / bare())
            rates["stamped"].append(STEPS / bare(stamped=True))
    medians = {key: statistics.median(values) for key, values in rates.items()}
    for state, label in (("shared", "shared-memory state"), ("manager", "manager-dict state")):
        print(f"pipeline 2 stages, {label}, instructions/s: ours {medians[state]:.0f}, "
              f"baseline bare chain {medians['bare']:.0f}, ratio ours/baseline "
              f"{medians[state] / medians['bare']:.2f}")
    print(f"pipeline 2 stages, shared-memory state, vs stamping relays, instructions/s: ours "
          f"{medians['shared']:.0f}, baseline {medians['stamped']:.0f}, ratio ours/baseline "
          f"{medians['shared'] / medians['stamped']:.2f}")


if __name__ == "__main__":
    main()
