"""Per-instruction overhead of a two-stage pipeline whose services do nothing, against a bare
chain of two multiprocessing processes joined by multiprocessing queues of the same capacities
(input 1, between the stages 1, result 1) moving the same Instruction objects.

Our executors read the shared status from the manager, stamp each instruction three times per
stage, time the call and call the service method by name; the bare chain only takes and puts.
A second baseline, the same bare chain whose relays also stamp and time each instruction as
every stage must (three time labels and a duration per stage), shows how much of the difference
is the extra data the instructions carry from stage to stage.
Printed: instructions per second, medians of repeated runs, and the ratios ours/baseline."""
import multiprocessing
import statistics
import threading
import time

from orvane.bases import Finish, Instruction
from orvane.factory import STATUS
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


def ours(manager):
    shared = manager.dict(status=STATUS.RUNNING, ready=0)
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
    rates = {"ours": [], "bare": [], "stamped": []}
    with multiprocessing.Manager() as manager:
        for _ in range(REPEAT):  # interleaved, so that all meet the same machine load
            rates["ours"].append(STEPS / ours(manager))
            rates["bare"].append(STEPS / bare())
            rates["stamped"].append(STEPS / bare(stamped=True))
    ours_rate, bare_rate, stamped_rate = (statistics.median(rates[k]) for k in ["ours", "bare", "stamped"])
    print(f"pipeline 2 stages, instructions/s: ours {ours_rate:.0f}, baseline {bare_rate:.0f}, "
          f"ratio ours/baseline {ours_rate / bare_rate:.2f}")
    print(f"pipeline 2 stages vs stamping relays, instructions/s: ours {ours_rate:.0f}, "
          f"baseline {stamped_rate:.0f}, ratio ours/baseline {ours_rate / stamped_rate:.2f}")


if __name__ == "__main__":
    main()
