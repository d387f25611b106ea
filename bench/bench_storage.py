"""Saving step records into one group of a data file: Storage.save against h5py doing the same
resize-and-write sequence, and the Zarr back end against zarr-python appending the same way.

The Zarr back end is selected in a second interpreter (ORVANE_BACKEND is read at import)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HDF5_STEPS = 10_000
ZARR_STEPS = 500  # each zarr append rewrites the array's metadata: ~2 ms apiece
REPEAT = 3


def records(steps):
    value = np.random.default_rng(1).random(1024)
    data = [{"S": value.copy()} for _ in range(steps)]
    return data, {i: {} for i in range(steps)}


def ours(path, steps):
    from orvane.recorder import Storage

    data, tracker = records(steps)
    start = time.perf_counter()
    Storage.save(data, path, "random/1", tracker=tracker)
    return time.perf_counter() - start


def h5py_baseline(path, steps):
    import h5py

    data, _ = records(steps)
    start = time.perf_counter()
    with h5py.File(path, "a") as f:
        for record in data:
            for key, value in record.items():
                name = "random/1/" + key
                if name in f:
                    ds = f[name]
                    ds.resize((ds.shape[0] + 1,) + value.shape)
                    ds[-1] = value
                else:
                    f.create_dataset(name, data=value[None], maxshape=(None,) + value.shape,
                                     chunks=(1,) + value.shape)
            record.clear()
    return time.perf_counter() - start


def zarr_baseline(path, steps):
    import zarr

    data, _ = records(steps)
    start = time.perf_counter()
    f = zarr.open_group(path, mode="a")
    for record in data:
        for key, value in record.items():
            name = "random/1/" + key
            if name in f:
                f[name].append(value, axis=0)
            else:
                f.create_array(name=name, shape=value.shape, dtype=value.dtype,
                               chunks=value.shape)[...] = value
        record.clear()
    return time.perf_counter() - start


def median_run(fn, suffix, steps):
    times = []
    for _ in range(REPEAT):
        workdir = tempfile.mkdtemp()
        try:
            times.append(fn(os.path.join(workdir, "bench." + suffix), steps))
        finally:
            shutil.rmtree(workdir)
    return statistics.median(times)


def report(name, ours_s, base_s):
    print(f"{name}: ours {ours_s * 1e3:.1f} ms, baseline {base_s * 1e3:.1f} ms, "
          f"ratio {base_s / ours_s:.2f}")


def main():
    from orvane.recorder import BACKEND

    if BACKEND == "hdf5":
        report(f"hdf5 save of {HDF5_STEPS} steps x 1024 float64 (baseline h5py)",
               median_run(ours, "hdf5", HDF5_STEPS), median_run(h5py_baseline, "hdf5", HDF5_STEPS))
    if BACKEND == "zarr" or os.environ.get("ORVANE_BACKEND") is None:
        if BACKEND == "zarr":
            report(f"zarr save of {ZARR_STEPS} steps x 1024 float64 (baseline zarr-python)",
                   median_run(ours, "zarr", ZARR_STEPS),
                   median_run(zarr_baseline, "zarr", ZARR_STEPS))
        else:
            env = dict(os.environ, ORVANE_BACKEND="zarr")
            subprocess.run([sys.executable, __file__], env=env, check=True)


if __name__ == "__main__":
    main()
