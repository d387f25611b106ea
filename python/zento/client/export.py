"""A task's Contents (zento.client.datasets) written to a file, the format by the file's suffix:

    .h5, .hdf5, .nc   netCDF4 through h5netcdf: HDF5 whose coordinates are dimension scales, so
                      that xarray.open_dataset(path, engine="h5netcdf") reads it whole (h5py reads
                      it as any HDF5 file); integers keep their kind
    .npz              numpy: one array per variable, the attributes as JSON in "attrs" and each
                      variable's dimensions and attributes as JSON in "variables"

Neither needs xarray: writing a file is what `zento fetch` does, and it starts faster without."""
import json

SUFFIXES = (".h5", ".hdf5", ".nc", ".npz")


def write(contents, path):
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"cannot write {path.name}: the suffix must be one of {', '.join(SUFFIXES)}")
    if suffix == ".npz":
        _write_npz(contents, path)
    else:
        _write_netcdf(contents, path)
    return path


def _write_npz(contents, path):
    import numpy as np

    every = {**contents.variables, **contents.coords}
    described = {name: {"dims": list(dims), **attrs} for name, (dims, _, attrs) in every.items()}
    arrays = {name: np.asarray(values) for name, (_, values, _) in every.items()}
    np.savez(path, **arrays, attrs=np.array(json.dumps(contents.attrs, default=_plain)),
             variables=np.array(json.dumps(described, default=_plain)))


def _write_netcdf(contents, path):
    import h5netcdf
    import numpy as np

    every = {**contents.coords, **contents.variables}
    sizes = {}
    for dims, values, _ in every.values():
        sizes.update(zip(dims, np.shape(values)))
    # a coordinate that labels another dimension's points, named on the variables it labels
    labels = {name: dims for name, (dims, _, _) in contents.coords.items() if dims != (name,)}
    with h5netcdf.File(path, "w") as file:
        file.dimensions = sizes
        file.attrs.update(contents.attrs)
        for name, (dims, values, attrs) in every.items():
            values, attrs = _storable(np.asarray(values), dict(attrs))
            if name in contents.variables:
                named = [label for label, along in labels.items() if set(along) <= set(dims)]
                if named:
                    attrs["coordinates"] = " ".join(named)
            variable = file.create_variable(name, dims, data=values, dtype=str if values.dtype == object else None)
            variable.attrs.update(attrs)


def _storable(values, attrs):
    """Values as netCDF4 keeps them: texts as variable-length strings, booleans as bytes marked
    so that xarray reads them back as booleans."""
    if values.dtype.kind in "US":
        return values.astype(str).astype(object), attrs
    if values.dtype.kind == "b":
        return values.astype("i1"), {**attrs, "dtype": "bool"}
    return values, attrs


def _plain(value):
    return value.item() if hasattr(value, "item") else str(value)   # a numpy scalar, or text
