"""The tasks' data on object storage: `zento serve` with [storage] url = "s3://bucket/prefix" on a
real S3-compatible endpoint (moto's server mode on 127.0.0.1) keeps each task's group as Zarr in
the bucket and its index row names the store's URL; what the bucket holds, read with zarr and s3fs
alone, is what the clients are answered; a task cut off by a crash has no task information there
until the next start settles it as failed. A storage table the server cannot use stops it at start
with what is wrong."""
import json
import sqlite3
import subprocess

import numpy as np
import pytest
import zarr

from object_store import CREDENTIALS
from serving import ADMIN_PASSWORD, ended, environment, wait_until
from zento import Client
from zento.client.cli import main
from zento.server.config import ConfigError, load
from zento.server.recovery import INTERRUPTED

RABI = {"experiment": "rabi", "amplitudes": {"points": 11}}


def storage_config(tmp_path, url, endpoint):
    path = tmp_path / "storage.toml"
    path.write_text(f'[storage]\nurl = "{url}"\nendpoint_url = "{endpoint}"\n')
    return path


def index_row(home, tid):
    with sqlite3.connect(home / "checkpoint.db") as db:
        ((filename, group),) = db.execute("SELECT FILENAME, DATASET FROM task WHERE TID = ?", [tid]).fetchall()
    return filename, group.lstrip("/")


def snapshot(object_store, filename, group):
    """The group's task information in the bucket, read with zarr and s3fs; None while it has none."""
    try:
        text = zarr.open_group(filename, mode="r", storage_options=object_store.options())[group].attrs.get("snapshot")
    except (FileNotFoundError, KeyError):
        return None
    return text and json.loads(text)


def test_a_task_s_data_go_to_the_bucket_and_come_back_through_the_clients(serve, object_store, bucket, tmp_path,
                                                                         monkeypatch):
    config = storage_config(tmp_path, f"s3://{bucket}/setups/fridge-b/", object_store.endpoint)
    lab = serve("lab", "--config", str(config), env=CREDENTIALS)
    admin = lab.connect()
    tid = admin.submit(RABI)
    assert ended(admin, tid)["state"] == "Finished"

    filename, group = index_row(lab.home, tid)
    assert filename.startswith(f"s3://{bucket}/setups/fridge-b/rabi_") and filename.endswith(".zarr")
    assert group.endswith(f"/{tid}")
    assert not [path for path in (lab.home / "dat").rglob("*") if path.is_file()]   # nothing on local disk

    info = snapshot(object_store, filename, group)
    assert info["meta"]["status"] == "Finished" and info["task"]["experiment"] == "rabi"
    stored = zarr.open_group(filename, mode="r", storage_options=object_store.options())[group]
    arrays = {name: array[...] for name, array in stored.arrays()}
    assert set(arrays) == {"amplitude", "counts", "frequency", "population"}
    assert all(values.shape == (11,) for values in arrays.values())

    with Client("127.0.0.1", lab.port, "admin", ADMIN_PASSWORD) as client:
        data = client.data(tid)
    assert data.keys() == arrays.keys()
    for name, values in arrays.items():
        np.testing.assert_array_equal(data[name], values)

    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "client"))
    monkeypatch.setenv("ZENTO_PORT", str(lab.port))
    monkeypatch.setenv("ZENTO_USER", "admin")
    monkeypatch.setenv("ZENTO_PASSWORD", ADMIN_PASSWORD)
    assert main(["fetch", str(tid), "-o", str(tmp_path / "rabi.npz")]) == 0
    fetched = np.load(tmp_path / "rabi.npz")
    order = np.argsort(arrays["amplitude"])   # a fetch sorts along the swept axis
    for name in ("amplitude", "population"):
        np.testing.assert_array_equal(fetched[name], arrays[name][order])


def test_a_task_cut_off_by_a_crash_fails_with_its_group_in_the_bucket(serve, object_store, bucket, tmp_path):
    config = storage_config(tmp_path, f"s3://{bucket}/lab", object_store.endpoint)
    lab = serve("lab", "--config", str(config), env=CREDENTIALS)
    admin = lab.connect()
    cut = admin.submit({"experiment": "rabi", "amplitudes": {"points": 1000}, "wait": 0.02})
    wait_until(lambda: admin.track(cut)["step"] > 20, what="steps of the running task")
    lab.kill()
    filename, group = index_row(lab.home, cut)
    assert snapshot(object_store, filename, group) is None

    again = serve("lab", "--config", str(config), env=CREDENTIALS)
    admin = again.connect()
    assert admin.journal(cut)["state"] == "Failed"
    assert admin.load(cut)["meta"]["error"] == INTERRUPTED
    assert snapshot(object_store, filename, group)["meta"]["status"] == "Failed"
    assert ended(admin, admin.submit(RABI))["state"] == "Finished"


@pytest.mark.parametrize("table, error", [
    ('url = "gs://lab/data"', "storage url must read s3://bucket/prefix"),
    ('url = "/srv/zento/data"', "storage url must read s3://bucket/prefix"),
    ('url = "s3://"', "storage url must read s3://bucket/prefix"),
    ('url = "s3://Lab_Data/x"', "'Lab_Data' is no bucket name"),
    ('url = "s3://127.0.0.1/x"', "'127.0.0.1' is no bucket name"),
    ('url = "s3://lab/setups/../other"', "prefix level '..'"),
    ('url = "s3://lab//x"', "prefix level ''"),
    ('url = "s3://lab/a:/b"', "prefix level 'a:'"),
    ('url = "s3://lab/x"\nendpoint_url = "127.0.0.1:9000"', "endpoint_url must be an http:// or https:// address"),
    ('url = "s3://lab/x"\naccess_key_id = "AKIA"', "access_key_id and secret_access_key go together"),
    ('endpoint_url = "http://127.0.0.1:9000"', "need a storage url"),
    ("url = 3", "storage url must be a text"),
])
def test_a_storage_table_the_server_cannot_use_is_refused_with_what_is_wrong(tmp_path, table, error):
    config = tmp_path / "zento.toml"
    config.write_text(f"[storage]\n{table}\n")
    with pytest.raises(ConfigError, match=error):
        load(config)


def test_the_server_does_not_start_on_a_bad_url_or_a_missing_bucket(zento_program, object_store, tmp_path):
    def start(url):
        config = storage_config(tmp_path, url, object_store.endpoint)
        return subprocess.run([str(zento_program), "serve", "--home", str(tmp_path / "home"), "--config", str(config)],
                              env=environment(zento_program, extra=CREDENTIALS), capture_output=True, text=True,
                              timeout=60)

    bad = start("s3://lab/../elsewhere")
    assert bad.returncode == 2 and "storage url: prefix level '..'" in bad.stderr, bad.stderr
    missing = start("s3://no-such-bucket/lab")
    assert missing.returncode == 1, missing.stderr
    assert f"there is no bucket 'no-such-bucket' at {object_store.endpoint}" in missing.stderr
    assert not (tmp_path / "home").exists()
