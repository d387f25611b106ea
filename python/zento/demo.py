"""Demo: load every orvane module and order a few submitted tasks by priority."""
import importlib

from orvane.bases import ZentoTask
from orvane.queues import PriorityQueue

MODULES = [
    "kybo", "dovra", "orvane.queues", "orvane.scheduler", "orvane.service", "orvane.executor",
    "orvane.pipeline", "orvane.thread", "orvane.recorder", "orvane.factory", "orvane.bases",
]


def main():
    for name in MODULES:
        importlib.import_module(name)
    print(f"loaded {len(MODULES)} modules")

    waiting = PriorityQueue()
    for tid, (name, priority) in enumerate([("rabi", 2), ("ramsey", 0), ("t1", 1), ("echo", 0)]):
        waiting.put(ZentoTask(tid, {"steps": 10}, name, "demo", priority))
    waiting.remove(2)
    while not waiting.empty():
        task = waiting.get()
        print(f"run task {task.tid} {task.name!r} (priority {task.priority})")


if __name__ == "__main__":
    main()
