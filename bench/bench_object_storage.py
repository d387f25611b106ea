"""Saving and then loading one task's data in a bucket (a Zarr store on object storage; here moto's
server mode on 127.0.0.1, so the figures show the requests' count and size, not a network's
latency) against the same on local disk as Zarr: Storage.save of the task's step records then
Storage.read of its group, medians of repeated runs, in one process."""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

os.environ["ORVANE_BACKEND"] = "zarr"  # local files as Zarr too: read at import
CREDENTIALS = {"AWS_ACCESS_KEY_ID": "bench", "AWS_SECRET_ACCESS_KEY": "bench", "AWS_DEFAULT_REGION": "us-east-1"}
REPEAT = 5
# (what, steps, keys, values per key and step): a sweep of scalars, and a few long traces
TASKS = [("sweep", 101, 4, 1), ("traces", 20, 1, 4096)]
ATTRS = {"task": {"experiment": "bench"}, "meta": {"status": "Finished"}}


def records(steps, keys, size):
    rng = np.random.default_rng(1)
    data = [{f"k{key}": rng.random(size) if size > 1 else rng.random() for key in range(keys)}
            for _ in range(steps)]
    return data, {i: {} for i in range(steps)}


def save_and_load(filename, group, task):
    from orvane.recorder import Storage

    data, tracker = records(*task)
    start = time.perf_counter()
    Storage.save(data, filename, group, ATTRS, tracker=tracker)
    Storage.read(filename, group)
    return time.perf_counter() - start


def start_endpoint():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                               env={**os.environ, **CREDENTIALS}, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return process, f"http://127.0.0.1:{port}"
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("moto's server did not start") from None
            time.sleep(0.1)


def main():
    import s3fs
    from orvane.recorder import Storage

    process, endpoint = start_endpoint()
    try:
        options = {"endpoint_url": endpoint, "key": CREDENTIALS["AWS_ACCESS_KEY_ID"],
                   "secret": CREDENTIALS["AWS_SECRET_ACCESS_KEY"]}
        s3fs.S3FileSystem(skip_instance_cache=True, **options).mkdir("bench")
        Storage.connect("s3://bench", options)
        workdir = tempfile.mkdtemp()
        try:
            for what, *task in TASKS:
                bucket, local = [], []
                for run in range(REPEAT):
                    group = f"bench/{what}{run}"
                    bucket.append(save_and_load(f"s3://bench/data/{what}.zarr", group, task))
                    local.append(save_and_load(os.path.join(workdir, f"{what}.zarr"), group, task))
                ours, baseline = statistics.median(bucket), statistics.median(local)
                steps, keys, size = task
                print(f"save+load of a task ({what}: {steps} steps x {keys} keys x {size} float64) in a bucket: "
                      f"ours {ours * 1e3:.1f} ms, baseline local Zarr {baseline * 1e3:.1f} ms, "
                      f"ratio {baseline / ours:.2f}")
        finally:
            shutil.rmtree(workdir)
    finally:
        process.terminate()
        process.wait(30)


if __name__ == "__main__":
    main()
