"""A task's Dataset written to a file, the format by the file's suffix: HDF5 (.h5, .hdf5; one
dataset per variable, the coordinate named in each one's "dims"), netCDF (.nc, through xarray)
or numpy (.npz, the attributes as JSON in "attrs")."""
import json

import numpy as np

SUFFIXES = (".h5", ".hdf5", ".nc", ".npz")


def write(dataset, path):
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"cannot write {path.name}: the suffix must be one of {', '.join(SUFFIXES)}")
    if suffix == ".nc":
        dataset.to_netcdf(path)
    elif suffix == ".npz":
        arrays = {name: variable.values for name, variable in dataset.variables.items()}
        np.savez(path, **arrays, attrs=np.array(json.dumps(dataset.attrs, default=_plain)))
    else:
        _write_hdf5(dataset, path)
    return path


def _write_hdf5(dataset, path):
    import h5py

    with h5py.File(path, "w") as file:
        file.attrs.update(dataset.attrs)
        for name, variable in dataset.variables.items():
            stored = file.create_dataset(name, data=variable.values)
            stored.attrs["dims"] = json.dumps(list(variable.dims))
            stored.attrs.update(variable.attrs)


def _plain(value):
    return value.item() if isinstance(value, np.generic) else str(value)
