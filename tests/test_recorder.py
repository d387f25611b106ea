"""The recorder over a real SQLite record index and real data files (read back with h5py/zarr).

Runs against the back end chosen at import; the last test repeats the file with Zarr."""
import inspect
import os

import h5py
import kybo
import numpy as np
import pytest
import zarr

from orvane.bases import DataBase
from orvane.recorder import BACKEND, ZentoRecorder


@pytest.fixture
def db(tmp_path):
    return DataBase(str(tmp_path))


@pytest.fixture
def rec(tmp_path, db):
    return ZentoRecorder(tmp_path, db)


def begin(rec, db, tid, name="T:/a", meta=None, steps=0):
    """Registers and starts a task, inserts its index row, and records `steps` steps."""
    rec.initialize(tid, name=name)
    row = rec.start(tid, {} if meta is None else meta)
    for values in row:
        db.insert(values)
    for sid in range(steps):
        rec.record(tid, sid, {"S": np.arange(4.0) + sid}, {"sid": sid})
    return row


def reopen(filename):
    if BACKEND == "hdf5":
        return h5py.File(filename, "r")
    return zarr.open_group(filename.replace("hdf5", "zarr"), mode="r")


def index_row(db, tid):
    return db.select(["*"], [str(tid)], fuzzy=False)[0]


def test_initialize_registers_a_pending_record_and_keep_copies_the_task(rec):
    rec.initialize(7)
    assert rec.vault[7]() == {"tid": 7, "name": "RandomTask:/random", "user": "usr",
                              "priority": 0, "system": "", "status": "Pending"}
    assert rec.vault[7].task == {}
    description = {"steps": [1, 2]}
    rec.initialize(8, task=description, keep=True)
    description["steps"].append(3)
    assert rec.vault[8].task == {"steps": [1, 2]}
    assert rec.vault[-1].tid == "ReadOrWrite"


def test_start_chooses_file_and_group_and_returns_the_index_row(rec, tmp_path):
    meta = {"name": "T:/a", "priority": 3, "shots": 100}
    (row,) = rec.start(7, meta)
    datafile = str(tmp_path / "dat" / f"T_{rec.exts}.{BACKEND}")
    record = rec.vault[7]
    assert (record.name, record.priority, record.status) == ("T:/a", 3, "Running")
    assert record.filename == datafile + ":/a/7"
    assert record.meta is meta and meta == {"shots": 100, "other": {"filesize": 4000.0}}
    assert len(row) == 11 and all(isinstance(v, str) for v in row)
    assert row[:8] == ["7", "T:/a", "usr", "3", "", "Running", datafile, "/a/7"]
    assert (row[8], row[10]) == (record.ctime, "sha")


@pytest.mark.parametrize(
    "filesize, megabytes, rolled",
    [(None, 4000.5, True), (100, 200, False), (0.5, 1, True), (2.0, 1, False)],
)
def test_a_data_file_past_its_limit_rolls_over_into_a_new_one(rec, db, tmp_path, logged, filesize, megabytes, rolled):
    rec.exts = "2020-01-01-00-00-00"
    old = tmp_path / "dat" / f"T_{rec.exts}.{BACKEND}"
    old.parent.mkdir()
    big = old / "c" if BACKEND == "zarr" else old
    big.parent.mkdir(exist_ok=True)
    with open(big, "wb") as f:  # sparse: the size without the disk space
        f.truncate(int(megabytes * 1048576))
    meta = {} if filesize is None else {"other": {"filesize": filesize}}
    begin(rec, db, 7, meta=meta)
    datafile, _ = rec.vault[7].filename.rsplit(":", 1)
    assert (datafile != str(old)) == rolled
    if rolled:
        assert datafile == str(tmp_path / "dat" / f"T_{rec.exts}.hdf5") and rec.exts != "2020-01-01-00-00-00"
        assert f"created, [{old}:" in logged()
    assert rec.vault[7].meta["other"]["filesize"] == (4000.0 if filesize is None else filesize)


def test_record_fetch_and_process_keep_steps_in_order(rec, db):
    begin(rec, db, 7, steps=3)
    assert rec.record(7, -1, {"S": np.ones(4)}, {}) is None and rec.vault[7].step == 3
    assert [s["S"][0] for s in rec.fetch(7, 1)] == [1.0, 2.0]
    steps, meta = rec.fetch(7, stop=1, meta=True)
    assert len(steps) == 1 and meta is rec.vault[7].meta
    assert rec.vault[7].tracker[2] == {"sid": 2}
    assert [v[0] for v in rec.process(7, 1)["S"]] == [1.0, 2.0]
    assert rec.fetch(7, 3) == "No data found for Task[7][!n]!!!"
    assert rec.fetch(99) == "No data found for Task[99][!n]!!!"
    with pytest.raises(Exception, match=r"^Failed to record: 99, KeyError$"):
        rec.record(99, 0, {}, {})


def test_save_writes_steps_and_task_information_then_archives(rec, db, tmp_path):
    begin(rec, db, 7, steps=3)
    rec.vault[7].task = {"kind": "rabi"}
    info, update = rec.save(7, committed="abc123")
    datafile, group = rec.vault[7].filename.rsplit(":/", 1)
    assert rec.vault[7].status == "Archived"
    assert rec.fetch(7) == [{}, {}, {}]
    assert info["task"] == {"kind": "rabi"} and info["data"] == {}
    assert info["meta"]["status"] == "Finished" and info["meta"]["committed"] == "abc123"
    assert info["meta"]["created"] == rec.vault[7].ctime
    f = reopen(datafile)
    assert f[group + "/S"].shape == ((3, 4) if BACKEND == "hdf5" else (12,))
    assert kybo.loads(f[group].attrs["snapshot"]) == {"task": info["task"], "meta": info["meta"]}
    db.replace(*update)
    row = index_row(db, 7)
    assert (row[6], row[10], row[11]) == ("Finished", info["meta"]["finished"], "abc123")
    assert rec.save(7) == ({}, ())


def test_a_home_whose_path_holds_hdf5_is_written_where_it_is(tmp_path, db):
    home = tmp_path / "hdf5" / "home"
    rec = ZentoRecorder(home, db)
    begin(rec, db, 7, steps=2)
    rec.save(7)
    datafile = rec.vault[7].filename.rsplit(":/", 1)[0]
    assert datafile.startswith(str(home / "dat")) and os.path.exists(datafile)
    assert rec.vault[7].status == "Archived" and not (tmp_path / "zarr").exists()
    assert rec.read(7)["data"]["S"].shape == ((2, 4) if BACKEND == "hdf5" else (8,))


def test_a_task_that_failed_before_its_first_step_is_saved_with_its_task_information(rec, db):
    begin(rec, db, 7)
    rec.vault[7].status = "Failed"
    info, update = rec.save(7, error="unknown experiment")
    datafile, group = rec.vault[7].filename.rsplit(":/", 1)
    assert kybo.loads(reopen(datafile)[group].attrs["snapshot"])["meta"]["error"] == "unknown experiment"
    db.replace(*update)
    assert index_row(db, 7)[6] == "Failed"


def test_standby_keeps_the_steps_and_returns_them_gathered(rec, db):
    begin(rec, db, 7, meta={"other": {"standby": True}}, steps=2)
    info, _ = rec.save(7)
    assert [v[0] for v in info["data"]["S"]] == [0.0, 1.0]
    assert [s["S"][0] for s in rec.fetch(7)] == [0.0, 1.0]
    assert rec.read(7)["data"]["S"].shape == ((2, 4) if BACKEND == "hdf5" else (8,))


def test_a_step_that_cannot_be_written_is_kept_and_written_by_the_next_save(rec, db, logged):
    begin(rec, db, 7, steps=2)
    bad = {"S": np.ones((2, 2))}
    rec.record(7, 2, bad, {})
    rec.record(7, 3, {"S": np.arange(4.0) + 3}, {})
    rec.save(7)
    assert rec.vault[7].status == "Finished"  # not archived: a step is missing from the file
    assert [rec.vault[7].tracker[i]["saved"] for i in range(4)] == [True, True, False, False]
    assert rec.fetch(7)[2] is bad
    assert "Task[7] steps not saved: 2, 3; kept in memory" in logged()
    bad["S"] = np.arange(4.0) + 2
    rec.save(7)
    assert rec.vault[7].status == "Archived"
    stored = np.asarray(rec.read(7)["data"]["S"]).reshape(-1, 4)[:, 0]
    assert list(stored) == [0.0, 1.0, 2.0, 3.0]  # in step order


def test_an_unwritable_data_file_is_reported_and_loses_nothing(rec, db, tmp_path, logged):
    begin(rec, db, 7, steps=2)
    (tmp_path / "dat").rmdir()
    (tmp_path / "dat").write_text("a file where the data directory should be")
    rec.save(7)
    assert "Failed to write file: " in logged()
    assert rec.vault[7].status == "Finished" and len(rec.fetch(7)[1]) == 1
    (tmp_path / "dat").unlink()
    (tmp_path / "dat").mkdir()
    rec.save(7)
    assert rec.vault[7].status == "Archived"
    assert rec.read(7)["data"]["S"].size == 8


def test_rows_and_groups_are_matched_exactly_by_tid(rec, db):
    begin(rec, db, 12, steps=1)
    rec.save(12)
    (row,) = begin(rec, db, 1, steps=1)  # "1" occurs in "12": still a row of its own
    assert row[7] == "/a/1"
    _, update = rec.save(1)
    assert update[0] == index_row(db, 1)[0] != index_row(db, 12)[0]
    assert rec.read(12)["data"]["S"].size == 4
    assert rec.track(1, memory=False)["file"].endswith(":/a/1")


def test_a_restarted_task_is_recorded_again_into_its_old_group(rec, db, logged):
    begin(rec, db, 7, steps=2)
    rec.save(7)
    old = rec.vault[7].filename
    rec.vault.pop(7)
    rec.exts = "2030-01-01-00-00-00"
    assert rec.start(7, {}) == ()
    assert "Record 7 already created!" in logged()
    assert rec.vault[7].filename == old
    assert rec.read(7).startswith("Failed to load 7: Running")  # old content dropped
    rec.record(7, 0, {"S": np.ones(4)}, {})
    rec.save(7)
    assert rec.read(7)["data"]["S"].size == 4


@pytest.mark.parametrize("name", ["Tnocolon", "T:a"])
def test_unusable_task_names_are_reported_and_recording_goes_on(rec, db, logged, monkeypatch, tmp_path, name):
    monkeypatch.chdir(tmp_path)
    begin(rec, db, 7, name=name, steps=1)
    if ":" not in name:
        assert rec.vault[7].filename == "illegal filepath:/7"
        assert "illegal filepath()" in logged()
        assert rec.write(7, clear=False) is None
        assert (tmp_path / "illegal filepath").exists()
    else:
        assert rec.save(7) == ({}, ())
        assert "Wrong filename: " in logged()
        assert rec.write(7).startswith("Failed to write file: ")
    assert len(rec.fetch(7)[0]) == 1


def test_read_lists_the_index_or_reads_a_task_from_file(rec, db):
    for tid in (1, 2, 3):
        begin(rec, db, tid, steps=1)
        rec.save(tid)
    assert [row[1] for row in rec.read(0)] == [3, 2, 1]
    assert [row[1] for row in rec.read(0, limit=2)] == [3, 2]
    rec.free(2)
    assert rec.read(2)["meta"]["tid"] == 2  # through the index row
    assert rec.read(99) == "Failed to load 99: Task[99] not found!"


def test_track_answers_from_memory_the_index_or_neither(rec, db):
    begin(rec, db, 7, steps=1)
    rec.record(7, 1, {"S": np.ones(4)}, {"d": 1}, {"raw": True})
    assert rec.track(7, 1) == {"d": 1} and rec.track(7, 1, raw=True) == {"raw": True}
    with pytest.raises(KeyError):
        rec.track(7, 5)
    assert rec.track(7)["step"] == 2 and rec.track(7)["tid"] == 7
    from_index = rec.track(7, memory=False)
    assert from_index["status"] == "Running" and from_index["committed"] == "sha"
    assert "tid" not in from_index
    assert rec.track(99) == {"name": "", "user": "", "priority": 0, "system": "",
                             "status": "Task[99] not found!"}


def test_getid_by_row_id_or_by_long_tid(rec, db):
    long_tid = 12345678901
    begin(rec, db, 7)
    begin(rec, db, long_tid)
    assert rec.getid(1) == (1, 7)
    assert rec.getid(long_tid) == (2, long_tid)
    assert rec.getid(5) == "record corresponding to 5 not found!"


def test_free_and_cancel(rec, db):
    begin(rec, db, 7, steps=1)
    record = rec.vault[7]
    assert rec.cancel(7) == "Task(7) canceled! " + repr(record)
    assert record.status == "Canceled"
    assert rec.free(7) == "Task[7] has been cleared!"
    assert 7 not in rec.vault and record.result == [] and record.meta == {}
    assert rec.free(-1) is None and -1 in rec.vault
    assert rec.free() == "Failed to free(-1000): -1000 KeyError"
    with pytest.raises(KeyError):
        rec.cancel(7)


@pytest.mark.parametrize(
    "method, signature, doc_start",
    [
        ("track", "(self, tid: 'int', sid: 'int' = -1, raw: 'bool' = False, memory: 'bool' = True, table: 'str' = 'task')",
         "Get info of a task of id\n\n        Args:\n            tid (int): task id\n"),
        ("free", "(self, tid: 'int' = -1000)", "Clear the result of given task id\n\n        Args:\n"),
        ("start", None, "Reset the recorder\n\n        Args:\n            tid: task identifier\n"),
        ("save", None, "Save data to path with tid\n\n        Args:\n            tid (int): task id of the data\n\n        Raises:\n"),
        ("read", None, "Get HDF5 dataset as a dict or read the dataset\n\n        Args:\n            tid (int): task id of the data.\n        "),
    ],
)
def test_documentation_texts_of_the_borrowed_commands(method, signature, doc_start):
    fn = getattr(ZentoRecorder, method)
    assert fn.__doc__.startswith(doc_start) and fn.__doc__.endswith("\n        ")
    if signature:
        assert str(inspect.signature(fn)) == signature


@pytest.mark.skipif(os.environ.get("ORVANE_BACKEND") == "zarr", reason="already the Zarr run")
def test_the_zarr_back_end_passes_the_same_suite(rerun_under_zarr):
    rerun_under_zarr(__file__)
