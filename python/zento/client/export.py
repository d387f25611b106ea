"""A task's Dataset written to a file, the format by the file's suffix:

    .h5, .hdf5, .nc   netCDF4 through h5netcdf: HDF5 whose coordinates are dimension scales, so
                      that xarray.open_dataset(path, engine="h5netcdf") reads it whole (h5py reads
                      it as any HDF5 file); integers keep their kind
    .npz              numpy: one array per variable, the Dataset's attributes as JSON in "attrs"
                      and each variable's dimensions and attributes as JSON in "variables" """
import json

SUFFIXES = (".h5", ".hdf5", ".nc", ".npz")


def write(dataset, path):
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"cannot write {path.name}: the suffix must be one of {', '.join(SUFFIXES)}")
    if suffix == ".npz":
        import numpy as np   # here, so that the command line's parser starts without it
        described = {name: {"dims": list(variable.dims), **variable.attrs} for name, variable in dataset.variables.items()}
        arrays = {name: variable.values for name, variable in dataset.variables.items()}
        np.savez(path, **arrays, attrs=np.array(json.dumps(dataset.attrs, default=_plain)),
                 variables=np.array(json.dumps(described, default=_plain)))
    else:
        dataset.to_netcdf(path, engine="h5netcdf")
    return path


def _plain(value):
    return value.item() if hasattr(value, "item") else str(value)   # a numpy scalar, or text
