"""A task's data as the experiment that made it describes them: sorted along its swept axis, that
axis as the coordinate, the fitted curve beside the data, the fit in the attributes."""
import functools
import json

import numpy as np


@functools.cache
def catalog():
    """The experiments this client knows: the built-in ones and those of installed packages."""
    from zento.experiments import Catalog
    return Catalog.load()


def experiment_of(task):
    """The experiment of a task body, as the server built it."""
    return catalog().build(task)


def checked_load(reply, tid):
    """A `load` reply, checked: {"data": arrays, "meta": dict, "task": dict}."""
    if isinstance(reply, str):
        from zento.client.errors import ServerError
        raise ServerError(reply)
    fine = (isinstance(reply, dict) and isinstance(reply.get("data"), dict) and isinstance(reply.get("meta"), dict)
            and isinstance(reply.get("task"), dict)
            and all(isinstance(value, np.ndarray) for value in reply["data"].values()))
    if not fine:
        raise ValueError(f"the server's data of task {tid} are not arrays with meta and task")
    return reply


def dataset(loaded, tid):
    """The xarray Dataset of a loaded task."""
    import xarray as xr

    experiment = experiment_of(loaded["task"])
    axis = experiment.axis
    data = experiment.arrange(loaded["data"])
    analysis = loaded["meta"].get("analysis") or {}
    variables = {key: ((axis, *(f"{key}_{n}" for n in range(1, value.ndim))), value)
                 for key, value in data.items() if key != axis}
    curve = np.asarray(analysis.get("curve", []))
    if curve.shape == data[axis].shape:
        variables["fit"] = ((axis,), curve, {"long_name": "fitted model"})
    fit = analysis.get("fit") or {}
    attrs = {"tid": tid, "experiment": experiment.name, "qubit": experiment.params["qubit"],
             "status": loaded["meta"].get("status", ""), "committed": loaded["meta"].get("committed", ""),
             "summary": analysis.get("summary", ""), "fit_error": analysis.get("error", ""),
             "task": json.dumps(loaded["task"]), "updates": json.dumps(analysis.get("updates", {})),
             **{f"fit_{key}": value for key, value in fit.items() if _number(value)},
             **{f"stderr_{key}": value for key, value in (fit.get("stderr") or {}).items() if _number(value)}}
    return xr.Dataset(variables, coords={axis: ((axis,), data[axis], {"units": experiment.unit})}, attrs=attrs)


def figure(loaded, tid):
    """The matplotlib Figure of a loaded task: its data and the fitted curve."""
    experiment = experiment_of(loaded["task"])
    fit = (loaded["meta"].get("analysis") or {}).get("fit")
    fig = experiment.plot(loaded["data"], fit)
    axes = fig.axes[0]
    axes.set_title(f"Task[{tid}] {axes.get_title()}", fontsize=10)
    return fig


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)
