"""Data files on object storage: a data file named by an s3:// URL is a Zarr store in the bucket,
whatever the format of local files, saved, read and deleted as on disk and read back by zarr and
s3fs alone (moto's server mode on 127.0.0.1 is the endpoint). The "snapshot" attribute, written
last, is what marks a group finished there too."""
import json
import multiprocessing
import os

import numpy as np
import pytest
import zarr

from orvane.recorder import Storage

ATTRS = {"task": {"kind": "rabi"}, "meta": {"tid": 7, "variables": {"S": {"units": "V"}}}}


@pytest.fixture
def store_url(object_store, bucket):
    Storage.connect(f"s3://{bucket}/lab/", object_store.options())
    return f"s3://{bucket}/lab/T_2026.zarr"


def steps(*records):
    data = list(records)
    return data, {i: {} for i in range(len(data))}


def reopen(url, object_store):
    return zarr.open_group(url, mode="r", storage_options=object_store.options())


def test_a_group_in_the_bucket_is_zarr_and_reads_back_as_on_disk(store_url, object_store):
    data, tracker = steps(*({"S": np.arange(4.0) + 10 * i} for i in range(3)))
    Storage.save(data, store_url, "a/7", ATTRS, tracker=tracker)
    other, other_tracker = steps({"S": np.ones(2)})
    Storage.save(other, store_url, "a/12", ATTRS, tracker=other_tracker)
    assert tracker == {i: {"saved": True} for i in range(3)} and data == [{}, {}, {}]

    group = reopen(store_url, object_store)["a/7"]
    assert (group["S"].shape, group["S"].chunks, dict(group["S"].attrs)) == ((12,), (4,), {"units": "V"})
    assert json.loads(group.attrs["snapshot"]) == ATTRS
    read = Storage.read(store_url, "a/7")
    np.testing.assert_array_equal(read["data"]["S"], np.concatenate([np.arange(4.0) + 10 * i for i in range(3)]))
    assert (read["meta"], read["task"]) == (ATTRS["meta"], ATTRS["task"])

    Storage.delete(store_url, "a/7")
    with pytest.raises(KeyError):
        Storage.read(store_url, "a/7")
    assert Storage.read(store_url, "a/12")["meta"] == ATTRS["meta"]
    with pytest.raises(FileNotFoundError):
        Storage.read(store_url.replace("T_2026", "none"), "a/7")


class DiesWhenRead:
    def __array__(self, *args, **kwargs):
        os._exit(3)


def save_then_die(url):
    data, tracker = steps({"S": np.ones(4)}, {"S": np.ones(4)}, {"S": DiesWhenRead()})
    Storage.save(data, url, "a/7", ATTRS, tracker=tracker)


def test_a_save_cut_short_in_the_bucket_never_reads_as_finished(store_url, object_store):
    saving = multiprocessing.get_context("fork").Process(target=save_then_die, args=(store_url,))
    saving.start()
    saving.join(60)
    assert saving.exitcode == 3                 # the process died on the third record
    store = reopen(store_url, object_store)
    assert "a/7" not in store or "snapshot" not in store["a/7"].attrs
    with pytest.raises(KeyError):
        Storage.read(store_url, "a/7")


def test_each_prefix_is_opened_with_its_own_options(store_url, object_store, bucket, unused_port):
    unreachable = {**object_store.options(), "endpoint_url": f"http://127.0.0.1:{unused_port}",
                   "config_kwargs": {"retries": {"max_attempts": 1}}}
    Storage.connect(f"s3://{bucket}/lab/elsewhere", unreachable)
    record = {"S": np.ones(2)}
    data, tracker = steps(record)
    with pytest.raises(Exception, match=str(unused_port)):
        Storage.save(data, f"s3://{bucket}/lab/elsewhere/T.zarr", "a/1", ATTRS, tracker=tracker)
    assert tracker == {0: {}} and data[0] is record and list(record) == ["S"]   # nothing lost
    # a level whose name only begins like the prefix is not under it
    Storage.save(data, f"s3://{bucket}/lab/elsewhere-too/T.zarr", "a/1", ATTRS, tracker=tracker)
    assert tracker == {0: {"saved": True}}
    with pytest.raises(ValueError, match="s3://bucket/prefix URL"):
        Storage.connect("/srv/zento/dat", {})
