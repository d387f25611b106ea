"""Storage of step records in data files, read back with h5py or zarr as independent readers.

The suite runs against the back end chosen at import; the last test runs it again with the other
back end in a fresh interpreter, so that both are covered by one build."""
import multiprocessing
import os

import h5py
import kybo
import numpy as np
import pytest
import zarr


from orvane.recorder import BACKEND, Storage


@pytest.fixture
def datafile(tmp_path):
    return str(tmp_path / "T_2026.hdf5")


def reopen(filename):
    """The data file opened by the independent reader of the active back end."""
    if BACKEND == "hdf5":
        return h5py.File(filename, "r")
    return zarr.open_group(filename.replace("hdf5", "zarr"), mode="r")


def steps(*records):
    data = list(records)
    return data, {i: {} for i in range(len(data))}


def stored(filename, path):
    with_reader = reopen(filename)
    try:
        return np.asarray(with_reader[path][...])
    finally:
        if BACKEND == "hdf5":
            with_reader.close()


ATTRS = {"task": {"kind": "rabi", "µ": [1, 2]}, "meta": {"tid": 7, "user": "usr"}}


def test_three_steps_give_the_layout_of_the_back_end(datafile):
    data, tracker = steps(*({"S": np.arange(4.0) + 10 * i} for i in range(3)))
    Storage.save(data, datafile, "a/7", ATTRS, tracker=tracker)
    assert tracker == {i: {"saved": True} for i in range(3)}
    assert data == [{}, {}, {}]
    f = reopen(datafile)
    array = f["a/7/S"]
    if BACKEND == "hdf5":
        assert (array.shape, array.chunks, array.maxshape) == ((3, 4), (1, 4), (None, 4))
        expected = np.arange(4.0) + 10 * np.arange(3)[:, None]
        f.close()
    else:
        assert (array.shape, array.chunks) == ((12,), (4,))
        expected = np.concatenate([np.arange(4.0) + 10 * i for i in range(3)])
    np.testing.assert_array_equal(stored(datafile, "a/7/S"), expected)


@pytest.mark.parametrize(
    "value",
    [
        np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32),
        np.array([[True, False, True], [False, False, True]]),
        np.array([[1 + 2j, 3j, -1], [0, 1, 2]], dtype=np.complex128),
        np.array([[0.5, 1.5, 2.5], [3, 4, 5]], dtype=np.float32),
        np.array([[1, 2, 3], [4, 5, 6]], dtype=">u2"),
    ],
    ids=["int32", "bool", "complex128", "float32", "big-endian-uint16"],
)
def test_element_types_and_values_survive_the_round_trip(datafile, value):
    data, tracker = steps({"v": value}, {"v": value[::-1]})
    Storage.save(data, datafile, "t/1", ATTRS, tracker=tracker)
    back = Storage.read(datafile, "t/1")["data"]["v"]
    independent = stored(datafile, "t/1/v")
    expected = np.stack([value, value[::-1]]) if BACKEND == "hdf5" else np.concatenate([value, value[::-1]])
    for array in (back, independent):
        assert array.dtype == value.dtype.newbyteorder("=")
        np.testing.assert_array_equal(array, expected)


def test_scalars_lists_and_empty_arrays_are_accepted_as_values(datafile):
    data, tracker = steps({"s": 1.5, "l": [1, 2], "e": np.zeros((0, 2))},
                          {"s": np.float64(2.5), "l": [3, 4], "e": np.zeros((0, 2))})
    Storage.save(data, datafile, "t/2", ATTRS, tracker=tracker)
    assert tracker == {0: {"saved": True}, 1: {"saved": True}}
    back = Storage.read(datafile, "t/2")["data"]
    np.testing.assert_array_equal(back["s"], [1.5, 2.5])
    np.testing.assert_array_equal(back["l"], [[1, 2], [3, 4]] if BACKEND == "hdf5" else [1, 2, 3, 4])
    assert back["e"].shape == ((2, 0, 2) if BACKEND == "hdf5" else (0, 2))


def test_values_that_are_not_numeric_arrays_are_not_saved(datafile):
    data, tracker = steps({"x": "text"}, {"x": [object()]}, {"x": {"a": 1}})
    Storage.save(data, datafile, "t/3", ATTRS, tracker=tracker)
    assert [tracker[i]["saved"] for i in range(3)] == [False] * 3
    assert [list(r) for r in data] == [["x"]] * 3


def test_snapshot_is_the_indented_json_text_and_read_returns_meta_and_task(datafile):
    data, tracker = steps({"S": np.zeros(2)})
    Storage.save(data, datafile, "/a/7", {"task": {}, "meta": {}}, tracker=tracker)
    Storage.save([], datafile, "/a/7", ATTRS)  # replaced, not added
    f = reopen(datafile)
    assert f["a/7"].attrs["snapshot"] == kybo.dumps(ATTRS, indent=4)
    if BACKEND == "hdf5":
        f.close()
    back = Storage.read(datafile, "a/7")
    assert (back["meta"], back["task"]) == (ATTRS["meta"], ATTRS["task"])
    assert list(back["data"]) == ["S"]


def test_the_meta_s_variables_become_text_attributes_of_the_arrays(datafile):
    described = {"task": {}, "meta": {"variables": {"S": {"units": "Hz", "long_name": "drive µ"},
                                                    "count": {"units": ""}, "absent": {"units": "s"},
                                                    "odd": "not a dict"}}}
    data, tracker = steps({"S": np.zeros(2), "count": np.ones(2, dtype=np.int64), "odd": np.zeros(1)})
    Storage.save(data, datafile, "d/1", described, tracker=tracker)
    f = reopen(datafile)
    assert dict(f["d/1/S"].attrs) == {"units": "Hz", "long_name": "drive µ"}
    assert dict(f["d/1/count"].attrs) == {"units": ""} and dict(f["d/1/odd"].attrs) == {}
    assert "absent" not in f["d/1"] and f["d/1"].attrs["snapshot"] == kybo.dumps(described, indent=4)
    if BACKEND == "hdf5":
        f.close()
    assert sorted(Storage.read(datafile, "d/1")["data"]) == ["S", "count", "odd"]


def test_saving_again_writes_nothing_twice_and_clear_false_keeps_records(datafile):
    data, tracker = steps({"S": np.ones(2)}, {"S": np.ones(2)})
    Storage.save(data, datafile, "g/1", ATTRS, clear=False, tracker=tracker)
    assert [list(r) for r in data] == [["S"], ["S"]]
    Storage.save(data, datafile, "g/1", ATTRS, tracker=tracker)
    assert len(stored(datafile, "g/1/S")) == (2 if BACKEND == "hdf5" else 4)
    assert [list(r) for r in data] == [["S"], ["S"]]  # marked records are left alone


def test_a_failed_record_keeps_its_data_and_is_written_by_the_next_save(datafile, logged):
    def step(sid, t=np.zeros(1)):
        return {"S": np.full(3, float(sid)), "T": t}
    bad = step(2, np.zeros((1, 1)))  # T does not fit: nothing of this record is written
    data, tracker = steps(step(0), step(1), bad, step(3), step(4))
    Storage.save(data, datafile, "f/1", ATTRS, tracker=tracker)
    # The steps after the failed one wait for it, so that the rows stay in step order.
    assert [tracker[i]["saved"] for i in range(5)] == [True, True, False, False, False]
    assert data[2] is bad and list(bad) == ["S", "T"]
    assert data[:2] == [{}, {}] and [list(r) for r in data[3:]] == [["S", "T"]] * 2
    assert "Task group f/1, step 2, key 'T': can never be stored (value of shape (1, 1)" in logged()
    with pytest.raises(KeyError, match="meta"):   # incomplete: no task information yet
        Storage.read(datafile, "f/1")
    bad["T"] = np.zeros(1)  # a false mark is no verdict: the next save tries again
    Storage.save(data, datafile, "f/1", ATTRS, tracker=tracker)
    assert all(tracker[i] == {"saved": True} for i in range(5)) and data == [{}] * 5
    np.testing.assert_array_equal(stored(datafile, "f/1/S").reshape(-1, 3)[:, 0], range(5))
    assert len(stored(datafile, "f/1/T")) == 5
    assert Storage.read(datafile, "f/1")["meta"] == ATTRS["meta"]


@pytest.mark.skipif(BACKEND != "zarr", reason="a Zarr store writes the values of a save at once (the Zarr run)")
def test_a_zarr_write_failing_part_way_is_taken_back_and_the_next_save_writes_it_whole(datafile, logged):
    store = datafile.replace("hdf5", "zarr")
    data, tracker = steps(*({"A": float(i), "B": float(i)} for i in range(3)))
    Storage.save(data[:1], datafile, "g/1", tracker={0: tracker[0]})
    os.makedirs(os.path.join(store, "g/1/B/c/1"))   # where B's next value goes: writing it fails
    Storage.save(data, datafile, "g/1", ATTRS, tracker=tracker)
    assert [tracker[i]["saved"] for i in range(3)] == [True, False, False]
    assert data[1:] == [{"A": 1.0, "B": 1.0}, {"A": 2.0, "B": 2.0}]
    assert "Task group g/1, steps 1 to 2: not written" in logged()
    f = reopen(datafile)
    assert f["g/1/A"].shape == f["g/1/B"].shape == (1,)   # A's values of that save taken back too
    assert "snapshot" not in f["g/1"].attrs
    Storage.save(data, datafile, "g/1", ATTRS, tracker=tracker)
    assert data == [{}, {}, {}]
    for key in ("A", "B"):
        np.testing.assert_array_equal(stored(datafile, f"g/1/{key}"), [0.0, 1.0, 2.0])
    assert Storage.read(datafile, "g/1")["meta"] == ATTRS["meta"]


class DiesWhenRead:
    def __array__(self, *args, **kwargs):
        os._exit(3)


def save_then_die(datafile):
    data, tracker = steps({"S": np.ones(4)}, {"S": np.ones(4)}, {"S": DiesWhenRead()})
    Storage.save(data, datafile, "a/7", ATTRS, tracker=tracker)


def test_a_save_cut_short_never_reads_as_finished(datafile):
    saving = multiprocessing.get_context("fork").Process(target=save_then_die, args=(datafile,))
    saving.start()
    saving.join(60)
    assert saving.exitcode == 3                 # the process died on the third record
    with pytest.raises((KeyError, OSError)):    # no task information, or no readable file
        Storage.read(datafile, "a/7")


def test_malformed_input_stops_the_save_after_the_records_before_it(datafile):
    data, tracker = steps({"S": np.ones(2)}, ["not", "a", "dict"])
    with pytest.raises(TypeError, match=r"^Dict required, got \(list\)$"):
        Storage.save(data, datafile, "m/1", ATTRS, tracker=tracker)
    assert tracker == {0: {"saved": True}, 1: {}}
    with pytest.raises(KeyError):
        Storage.save([{"S": np.ones(2)}], datafile, "m/2", ATTRS, tracker={})


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (({}, "f.hdf5", "g"), {}, TypeError, "Argument 'data' has incorrect type (expected list, got dict)"),
        (([], 1, "g"), {}, TypeError, "Argument 'filename' has incorrect type (expected str, got int)"),
        (([], "f.hdf5", "g"), {"attrs": []}, TypeError, "Argument 'attrs' has incorrect type"),
        (([], "f.hdf5", "g"), {"tracker": None}, TypeError, "Argument 'tracker' has incorrect type"),
        (([], "f.hdf5", "g"), {"compression": "9"}, TypeError, "Argument 'compression' has incorrect type"),
        (([], "f.hdf5", "g"), {"compression": 10}, ValueError, "deflate level from 0 to 9, got 10"),
    ],
)
def test_arguments_are_checked_before_the_file_is_touched(tmp_path, monkeypatch, args, kwargs, error, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as caught:
        Storage.save(*args, **kwargs)
    assert text in str(caught.value)
    assert not any(tmp_path.iterdir())


def test_empty_attrs_leave_the_group_without_snapshot(datafile):
    data, tracker = steps({"S": np.ones(2)})
    Storage.save(data, datafile, "e/1", tracker=tracker)
    assert "snapshot" not in reopen(datafile)["e/1"].attrs
    with pytest.raises(KeyError, match="meta"):
        Storage.read(datafile, "e/1")


def test_a_key_with_a_slash_nests_a_group_that_read_refuses(datafile):
    data, tracker = steps({"x/y": np.ones(2)})
    Storage.save(data, datafile, "n/1", ATTRS, tracker=tracker)
    np.testing.assert_array_equal(stored(datafile, "n/1/x/y"), np.ones((1, 2)) if BACKEND == "hdf5" else np.ones(2))
    with pytest.raises(TypeError, match="x in n/1 is not an array"):
        Storage.read(datafile, "n/1")


def test_read_of_a_missing_group_or_file_fails(datafile, tmp_path):
    with pytest.raises(OSError):
        Storage.read(str(tmp_path / "none.hdf5"), "a/1")
    data, tracker = steps({"S": np.ones(1)})
    Storage.save(data, datafile, "a/1", ATTRS, tracker=tracker)
    with pytest.raises(KeyError):
        Storage.read(datafile, "a/2")


def test_delete_removes_only_the_named_group(datafile, tmp_path):
    for tid in ("1", "12"):
        data, tracker = steps({"S": np.ones(2)})
        Storage.save(data, datafile, "r/" + tid, ATTRS, tracker=tracker)
    Storage.delete(datafile, "r/1")
    with pytest.raises(KeyError):
        Storage.read(datafile, "r/1")
    assert Storage.read(datafile, "r/12")["meta"] == ATTRS["meta"]
    with pytest.raises(KeyError):
        Storage.delete(datafile, "r/1")
    fresh = str(tmp_path / "fresh.hdf5")
    with pytest.raises(KeyError):
        Storage.delete(fresh, "r/1")
    assert os.path.exists(fresh.replace("hdf5", BACKEND))


def test_a_file_that_cannot_be_opened_fails_the_save_and_loses_nothing(tmp_path):
    record = {"S": np.ones(2)}
    data, tracker = steps(record)
    (tmp_path / "plain").write_text("a file where a directory should be")
    with pytest.raises(OSError):
        Storage.save(data, str(tmp_path / "plain" / "x.hdf5"), "a/1", ATTRS, tracker=tracker)
    assert tracker == {0: {}} and data[0] is record and list(record) == ["S"]


def test_compression_is_the_deflate_level(datafile):
    data, tracker = steps({"S": np.zeros(64)}, {"S": np.ones(64)})
    Storage.save(data, datafile, "c/1", ATTRS, compression=4.0, tracker=tracker)
    if BACKEND == "hdf5":
        with h5py.File(datafile, "r") as f:
            assert (f["c/1/S"].compression, f["c/1/S"].compression_opts) == ("gzip", 4)
    else:
        assert reopen(datafile)["c/1/S"].compressors == (zarr.codecs.GzipCodec(level=4),)
    np.testing.assert_array_equal(stored(datafile, "c/1/S").reshape(2, 64), [np.zeros(64), np.ones(64)])


@pytest.mark.skipif(os.environ.get("ORVANE_BACKEND") == "zarr", reason="already the Zarr run")
def test_the_zarr_back_end_passes_the_same_suite(rerun_under_zarr):
    rerun_under_zarr(__file__)
