"""Argument parsing, conversion and signatures shared by every public function."""
import inspect
import pickle

import pytest

from orvane.bases import Identity, ZentoTask
from orvane.queues import PriorityQueue


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ZentoTask(1), r"^ZentoTask\.__init__\(\) takes at least 2 positional arguments \(1 given\)$"),
        (lambda: ZentoTask(), r"takes at least 2 positional arguments \(0 given\)"),
        (lambda: ZentoTask(1, {}, "n", "u", 0, 9), r"takes at most 5 positional arguments \(6 given\)"),
        (lambda: Identity(), r"^Identity\.__init__\(\) takes at least 1 positional argument \(0 given\)$"),
        (lambda: PriorityQueue(1, 2), r"^PriorityQueue\.__init__\(\) takes at most 1 positional argument \(2 given\)$"),
        (lambda: PriorityQueue().remove(1, "u", 3), r"takes at most 2 positional arguments \(3 given\)"),
        (lambda: ZentoTask(task={}), r"takes at least 2 positional arguments \(1 given\)"),
        (lambda: ZentoTask(1, task={}, name=3), r"^Argument 'name' has incorrect type \(expected str, got int\)$"),
        (lambda: ZentoTask("1", {}), r"^Argument 'tid' has incorrect type \(expected int, got str\)$"),
        (lambda: ZentoTask(b"1", {}), r"Argument 'tid' has incorrect type \(expected int, got bytes\)"),
        (lambda: ZentoTask(None, {}), r"Argument 'tid' has incorrect type \(expected int, got NoneType\)"),
        (lambda: ZentoTask(1, None), r"Argument 'task' has incorrect type \(expected dict, got NoneType\)"),
        (lambda: ZentoTask(1, DictSub()), r"Argument 'task' has incorrect type \(expected dict, got DictSub\)"),
        (lambda: ZentoTask(1, {}, StrSub("n")), r"Argument 'name' has incorrect type \(expected str, got StrSub\)"),
        (lambda: ZentoTask(1, [], "n"), r"Argument 'task' has incorrect type \(expected dict, got list\)"),
        (lambda: PriorityQueue("3"), r"Argument 'maxsize' has incorrect type \(expected int, got str\)"),
        (lambda: PriorityQueue().clear(user=1), r"Argument 'user' has incorrect type \(expected str, got int\)"),
        (lambda: ZentoTask(1, {}, tid=2), r"^ZentoTask\.__init__\(\) got multiple values for argument 'tid'$"),
        (lambda: ZentoTask(1, {}, colour="red"), r"^ZentoTask\.__init__\(\) got an unexpected keyword argument 'colour'$"),
        (lambda: ZentoTask(1, {}, "n", "u", user="v"), r"got multiple values for argument 'user'"),
    ],
)
def test_argument_errors_name_the_argument_and_the_kinds(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("given, expected", [(3.9, 3), (-2.5, -2), (True, 1), (7, 7), (2**70, 2**70)])
def test_integer_parameters_convert_other_numbers(given, expected):
    task = ZentoTask(given, {}, priority=given)
    assert task.tid == expected and type(task.tid) is int
    assert task.priority == expected and type(task.priority) is int


def test_numpy_numbers_convert_too():
    np = pytest.importorskip("numpy")
    task = ZentoTask(np.int64(4), {}, priority=np.float32(2.5))
    assert (task.tid, task.priority) == (4, 2)
    assert type(task.tid) is int


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_unconvertible_reals_fail_without_side_effects(bad):
    with pytest.raises((ValueError, OverflowError)):
        ZentoTask(bad, {})


def test_signatures_show_string_annotations_and_defaults():
    assert str(inspect.signature(ZentoTask)) == (
        "(tid: 'int', task: 'dict', name: 'str' = '', user: 'str' = '', priority: 'int' = 0)"
    )
    assert str(inspect.signature(Identity.__init__)) == (
        "(self, tid: 'int', name: 'str' = '', user: 'str' = '', priority: 'int' = 0)"
    )
    queue = PriorityQueue()
    assert str(inspect.signature(queue.remove)) == "(tid: 'int' = 0, user: 'str' = '')"
    assert str(inspect.signature(Identity(1))) == "(*args, **kwargs)"


def test_functions_carry_names_and_writable_documentation():
    remove = PriorityQueue.remove
    assert remove.__name__ == "remove"
    assert remove.__qualname__ == "_QueueMixIn.remove"
    assert remove.__module__ == "orvane.queues"
    assert "tid" in remove.__doc__
    original = remove.__doc__
    try:
        remove.__doc__ = "replaced"
        assert PriorityQueue().remove.__doc__ == "replaced"
    finally:
        remove.__doc__ = original


def test_methods_bind_like_python_functions():
    queue = PriorityQueue()
    bound = queue.clear
    assert bound.__self__ is queue
    assert PriorityQueue.clear(queue) is None
    with pytest.raises(TypeError, match="needs an instance"):
        PriorityQueue.clear()


def test_records_pickle_by_reference():
    task = ZentoTask(3, {"steps": [1, 2]}, "scan", "alice", 2)
    copy = pickle.loads(pickle.dumps(task))
    assert type(copy) is ZentoTask
    assert copy() == task()
    assert (copy.task, copy.mutex, copy.ctime) == (task.task, True, task.ctime)


def test_native_methods_refuse_foreign_and_uninitialised_instances():
    from orvane.scheduler import ZentoScheduler

    with pytest.raises(TypeError, match="expected an instance of orvane.scheduler.ZentoScheduler, got object"):
        ZentoScheduler.get(object())
    with pytest.raises(TypeError, match="not initialised"):
        ZentoScheduler.__new__(ZentoScheduler).get()
