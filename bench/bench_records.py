"""Task records and the priority queue against the same classes written in plain Python."""
import heapq
import statistics
import threading
import time
import timeit

from orvane.bases import ZentoTask
from orvane.queues import PriorityQueue
import queue


class PyIdentity:
    def __init__(self, tid, name="", user="", priority=0):
        if not isinstance(name, str) or not isinstance(user, str):
            raise TypeError("name and user must be str")
        self.tid, self.name, self.user, self.priority = int(tid), name, user, int(priority)
        self.system = ""
        self.ctime = time.time_ns()


class PyZentoTask(PyIdentity):
    def __init__(self, tid, task, name="", user="", priority=0):
        if type(task) is not dict:
            raise TypeError("task must be dict")
        super().__init__(tid, name, user, priority)
        self.task, self.mutex = task, True

    def __lt__(self, other):
        if self.priority < other.priority:
            return True
        if self.priority == other.priority:
            return self.ctime < other.ctime
        return False


class PyPriorityQueue(queue.PriorityQueue):
    def remove(self, tid=0, user=""):
        with self.mutex:
            kept = [item for item in self.queue if item.tid != tid]
            self.queue[:] = kept
            heapq.heapify(self.queue)


def median_seconds(fn, number, repeat=7):
    return statistics.median(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, baseline):
    print(f"{name}: ours {ours * 1e9:.0f} ns, baseline {baseline * 1e9:.0f} ns, "
          f"ratio {baseline / ours:.2f}")


def churn(queue_class, task_class, n=2000):
    def run():
        q = queue_class()
        for i in range(n):
            q.put(task_class(i % 10, {}, priority=i % 5))
        q.remove(3)
        while not q.empty():
            q.get()
    return run


def main():
    report("ZentoTask()", median_seconds(lambda: ZentoTask(1, {}, "scan", "alice", 2), 100_000),
           median_seconds(lambda: PyZentoTask(1, {}, "scan", "alice", 2), 100_000))
    a, b = ZentoTask(1, {}), ZentoTask(2, {})
    pa, pb = PyZentoTask(1, {}), PyZentoTask(2, {})
    report("ZentoTask <", median_seconds(lambda: a < b, 500_000), median_seconds(lambda: pa < pb, 500_000))
    report("put/remove/get 2000 tasks", median_seconds(churn(PriorityQueue, ZentoTask), 5),
           median_seconds(churn(PyPriorityQueue, PyZentoTask), 5))


if __name__ == "__main__":
    main()
