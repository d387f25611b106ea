import pytest

from orvane.bases import Task, ZentoTask


def test_zento_task_keeps_the_description_object_and_is_a_mutex():
    description = {"steps": 3}
    task = ZentoTask(0, description)
    description["steps"] = 4
    assert task.task is description and task.task["steps"] == 4
    assert (task.name, task.user, task.priority, task.system, task.mutex) == ("", "", 0, "", True)
    assert list(task()) == ["tid", "name", "user", "priority", "system"]


def test_order_is_priority_then_creation_time():
    early, late = ZentoTask(1, {}), ZentoTask(2, {})
    urgent = ZentoTask(3, {}, priority=-1)
    assert early < late and not late < early
    assert urgent < early and not early < urgent
    twin = ZentoTask(4, {})
    twin.ctime = early.ctime
    assert not twin < early and not early < twin


def test_only_less_than_is_defined_and_equality_is_identity():
    a, b = ZentoTask(1, {}), ZentoTask(1, {})
    assert a != b and a == a
    with pytest.raises(AttributeError):
        a < object()
    with pytest.raises(TypeError):
        a <= b


def test_task_defaults_and_identity_dictionary():
    record = Task()
    assert record() == {"tid": 0, "name": "", "user": "", "priority": 0, "system": "", "status": ""}
    assert (record.task, record.meta, record.ckpt, record.result, record.tracker, record.raw) == (
        {}, {}, {}, [], {}, {})
    assert (record.ctime, record.size, record.step, record.filename) == ("", 0, 0, "")
    other = Task()
    assert record.meta is not other.meta and record.result is not other.result


def test_task_fields_are_not_kind_checked():
    record = Task("ReadOrWrite", status="Running")
    assert record.tid == "ReadOrWrite"
    assert repr(record) == "Task(tid='ReadOrWrite', name='', user='', priority=0, system='', status='Running')"


def test_task_equality_compares_all_fields():
    a, b = Task(1, "n", status="Running"), Task(1, "n", status="Running")
    assert a == b
    b.step = 1
    assert a != b
    assert Task() != ZentoTask(0, {})
    with pytest.raises(TypeError):
        hash(a)


def test_clear_empties_meta_result_and_tracker_in_place_only():
    record = Task(5)
    record.meta.update(a=1)
    record.result.append([1])
    record.tracker[0] = {}
    record.raw[0] = {}
    record.task["x"] = 1
    record.ckpt["c"] = 1
    record.size, record.step, record.filename, record.ctime = 3, 2, "f.hdf5", "now"
    meta, result, tracker = record.meta, record.result, record.tracker
    assert record.clear() is None
    assert (meta, result, tracker) == ({}, [], {})
    assert record.meta is meta and record.result is result and record.tracker is tracker
    assert (record.raw, record.task, record.ckpt) == ({0: {}}, {"x": 1}, {"c": 1})
    assert (record.size, record.step, record.filename, record.ctime) == (3, 2, "f.hdf5", "now")
