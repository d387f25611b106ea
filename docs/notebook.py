# A physicist's first look at a task, as in a notebook (each "# %%" is a cell): fetch the task's
# data into a file, open the file with xarray, and find there what was measured, in which units,
# along which axis, with which parameters and registry values, and what the fit gave.
#
#     ZENTO_USER=alice ZENTO_PASSWORD=... python docs/notebook.py TID [FILE]
#
# (ZENTO_HOST and ZENTO_PORT as for the zento command; FILE default task<TID>.h5.) Nothing here
# needs the server's code: the file describes itself.

# %% Fetch the task into a file, as `zento fetch TID -o FILE` does
import json
import os
import sys
from pathlib import Path

import xarray as xr

import zento

tid = int(sys.argv[1])
path = Path(sys.argv[2] if len(sys.argv) > 2 else f"task{tid}.h5")
with zento.Client(os.environ.get("ZENTO_HOST", "127.0.0.1"), int(os.environ.get("ZENTO_PORT", "2088")),
                  os.environ["ZENTO_USER"], os.environ["ZENTO_PASSWORD"]) as client:
    client.export(tid, path)

# %% Open it as any netCDF4/HDF5 file
data = xr.open_dataset(path, engine="h5netcdf")
print(f"{data.attrs['experiment']} task {data.attrs['tid']} by {data.attrs['user']} on {data.attrs['system']}, "
      f"started {data.attrs['started_time']}, server {data.attrs['server_version']}")

# %% What is along which axis, in which units
for name, coordinate in data.coords.items():
    print(f"coordinate {name} [{coordinate.attrs['units']}]: {coordinate.attrs['long_name']}, "
          f"{coordinate.values.min():g} to {coordinate.values.max():g}")
for name, variable in data.data_vars.items():
    if variable.dims:
        print(f"variable {name}{variable.dims} [{variable.attrs['units']}]: {variable.attrs['long_name']}")

# %% What the fit gave, with its standard errors
for name in data.data_vars:
    if name.startswith("fit_"):
        value, error = data[name], data.get(f"stderr_{name[4:]}")   # the fit's quality has none
        spread = f" ± {error.item():.2g}" if error is not None else ""
        print(f"{name[4:]} = {value.item():.6g}{spread} [{value.attrs['units']}]: {value.attrs['long_name']}")

# %% How to repeat it: the parameters as run and the registry values the task read
parameters = {key.removeprefix("parameters."): value for key, value in data.attrs.items()
              if key.startswith("parameters.")}
registry = {key.removeprefix("registry."): value for key, value in data.attrs.items() if key.startswith("registry.")}
print("parameters", json.dumps(parameters, sort_keys=True, default=lambda number: number.item()))
print("registry", json.dumps(registry, sort_keys=True, default=lambda number: number.item()))
print(f"registry commit {data.attrs['registry_commit_before'][:10]} -> {data.attrs['registry_commit_after'][:10]}")
