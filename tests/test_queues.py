import queue
import threading
import time

import pytest

from orvane.bases import ZentoTask
from orvane.queues import PriorityQueue, Queue, _QueueMixIn


class Item:
    def __init__(self, tid, label=""):
        self.tid, self.label = tid, label

    def __lt__(self, other):
        return self.label < other.label


def drain(q):
    return [q.get_nowait() for _ in range(q.qsize())]


@pytest.fixture
def tasks():
    return [ZentoTask(tid, {}, priority=p) for tid, p in [(5, 2), (3, 1), (5, 0), (1, 3), (3, 4)]]


def test_classes_extend_the_standard_queues():
    assert issubclass(Queue, queue.Queue) and issubclass(Queue, _QueueMixIn)
    assert issubclass(PriorityQueue, queue.PriorityQueue)
    assert Queue.__mro__[1] is queue.Queue
    assert Queue().maxsize == -1 and PriorityQueue(2.0).maxsize == 2


def test_priority_queue_serves_least_first_after_removal(tasks):
    q = PriorityQueue()
    for t in tasks:
        q.put(t)
    assert q.remove(5) is None
    assert [(t.tid, t.priority) for t in drain(q)] == [(3, 1), (1, 3), (3, 4)]


def test_fifo_keeps_arrival_order_of_what_stays():
    q = Queue()
    for tid in [1, 2, 1, 3, 2]:
        q.put(Item(tid, str(tid)))
    q.clear(2)
    assert [i.tid for i in drain(q)] == [1, 1, 3]


@pytest.mark.parametrize("kwargs", [{}, {"tid": 0}, {"tid": 0, "user": ""}])
def test_clear_without_a_task_empties_the_queue(tasks, kwargs):
    q = PriorityQueue()
    for t in tasks:
        q.put(t)
    q.clear(**kwargs)
    assert q.empty() and q.qsize() == 0


def test_removing_an_unknown_task_changes_nothing(tasks):
    q = PriorityQueue()
    for t in tasks:
        q.put(t)
    snapshot = list(q.queue)
    q.remove(42)
    assert list(q.queue) == snapshot


def test_an_item_without_tid_stops_removal_before_any_change():
    q = Queue()
    q.put(Item(1))
    q.put(object())
    q.put(Item(1))
    with pytest.raises(AttributeError):
        q.remove(1)
    assert q.qsize() == 3


def test_membership_is_identity_for_tasks(tasks):
    q = PriorityQueue()
    for t in tasks:
        q.put(t)
    taken = q.get()
    assert taken not in q
    assert tasks[0] in q
    assert ZentoTask(5, {}, priority=2) not in q


def test_unbounded_by_default_put_never_waits():
    q = Queue()
    for i in range(10_000):
        q.put_nowait(i)
    assert q.qsize() == 10_000


def test_join_returns_once_the_rest_is_done_after_removal():
    q = Queue()
    for tid in [1, 2, 2]:
        q.put(Item(tid))
    q.remove(2)
    q.get()
    q.task_done()
    joined = threading.Thread(target=q.join)
    joined.start()
    joined.join(timeout=5)
    assert not joined.is_alive()


def test_clearing_a_full_queue_lets_a_waiting_producer_in():
    q = Queue(maxsize=1)
    q.put(Item(1))
    done = threading.Event()

    def produce():
        q.put(Item(2))
        done.set()

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    time.sleep(0.05)
    q.clear()
    assert done.wait(timeout=5)
    assert [i.tid for i in drain(q)] == [2]


def test_removal_is_safe_beside_concurrent_producers():
    q = PriorityQueue()
    stop = threading.Event()

    def produce():
        n = 0
        while not stop.is_set():
            q.put(ZentoTask(n % 3, {}, priority=n % 7))
            n += 1

    producers = [threading.Thread(target=produce) for _ in range(2)]
    for p in producers:
        p.start()
    try:
        for _ in range(200):
            q.remove(1)
    finally:
        stop.set()
        for p in producers:
            p.join()
    items = drain(q)
    keys = [(t.priority, t.ctime) for t in items]
    assert keys == sorted(keys)


def test_get_with_timeout_raises_empty_and_leaves_the_queue():
    q = Queue()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.01)
    assert q.empty()
