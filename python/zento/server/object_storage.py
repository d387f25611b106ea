"""The tasks' data on object storage: the options the bucket is opened with (from [storage]), the
look at the bucket before the server starts, and the recorder pointed at it. The recorder writes
each task's group as Zarr there, its "snapshot" attribute last, and the index row names the
store's s3:// URL."""
from orvane.recorder import Storage

# A service that does not answer fails a save in seconds, not minutes; the finishing loop then
# keeps the task's steps for the next save.
CLIENT = {"connect_timeout": 5, "read_timeout": 60, "retries": {"max_attempts": 3, "mode": "standard"}}


def options(storage):
    """The fsspec (s3fs) options of the [storage] table; credentials left out come from the usual
    AWS sources."""
    found = {"config_kwargs": dict(CLIENT)}
    if storage["endpoint_url"]:
        found["endpoint_url"] = storage["endpoint_url"]
    if storage["region"]:
        found["client_kwargs"] = {"region_name": storage["region"]}
    if storage["access_key_id"]:
        found.update(key=storage["access_key_id"], secret=storage["secret_access_key"])
    return found


def problem(storage):
    """Why the bucket of the storage url cannot serve, or None (also for local disk)."""
    if not storage["url"]:
        return None
    import s3fs

    bucket = storage["url"].removeprefix("s3://").partition("/")[0]
    where = storage["endpoint_url"] or "AWS"
    try:
        s3fs.S3FileSystem(skip_instance_cache=True, **options(storage)).info(bucket)
    except FileNotFoundError:
        return f"storage url {storage['url']}: there is no bucket {bucket!r} at {where}"
    except PermissionError as error:
        return f"storage url {storage['url']}: {where} refuses access to the bucket {bucket!r} with these credentials: {error}"
    except Exception as error:  # botocore's own kinds: no endpoint, no credentials, a bad answer
        return f"storage url {storage['url']}: cannot reach the bucket {bucket!r} at {where}: {error}"
    return None


def use(recorder, storage):
    """New data files go to the storage url, when there is one."""
    if storage["url"]:
        Storage.connect(storage["url"], options(storage))
        recorder.datdir = storage["url"]
