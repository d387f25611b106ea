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
    """The xarray Dataset of a loaded task; a task on several qubits has a `qubit` dimension."""
    import xarray as xr

    experiment = experiment_of(loaded["task"])
    axis = experiment.axis
    data = experiment.arrange(loaded["data"])
    analysis = loaded["meta"].get("analysis") or {}
    along = (axis, "qubit") if experiment.stacked else (axis,)
    variables = {key: ((*along, *(f"{key}_{n}" for n in range(len(along), value.ndim))), value)
                 for key, value in data.items() if key != axis}
    coords = {axis: ((axis,), data[axis][:, 0] if experiment.stacked else data[axis], {"units": experiment.unit})}
    each = analysis.get("qubits") if experiment.stacked else {experiment.qubits[0]: analysis}
    curves = [np.asarray((each or {}).get(qubit, {}).get("curve", np.full(len(data[axis]), np.nan)), dtype=float)
              for qubit in experiment.qubits]
    if all(curve.shape == (len(data[axis]),) for curve in curves):
        curve = np.stack(curves, axis=-1) if experiment.stacked else curves[0]
        variables["fit"] = (along, curve, {"long_name": "fitted model"})
    if experiment.stacked:
        coords["qubit"] = (("qubit",), np.array(experiment.qubits))
    attrs = {"tid": tid, "experiment": experiment.name, "qubit": ", ".join(experiment.qubits),
             "status": loaded["meta"].get("status", ""), "committed": loaded["meta"].get("committed", ""),
             "summary": analysis.get("summary", ""), "fit_error": analysis.get("error", ""),
             "task": json.dumps(loaded["task"]), "updates": json.dumps(analysis.get("updates", {}))}
    for qubit, one in (each or {}).items():
        prefix = f"{qubit}_" if experiment.stacked else ""
        fit = one.get("fit") or {}
        errors = fit.get("stderr") or {}
        attrs.update({f"fit_{prefix}{key}": value for key, value in fit.items() if _number(value)})
        attrs.update({f"stderr_{prefix}{key}": value for key, value in errors.items() if _number(value)})
        if experiment.stacked and one.get("error"):
            attrs[f"fit_error_{qubit}"] = one["error"]
    return xr.Dataset(variables, coords=coords, attrs=attrs)


def figure(loaded, tid):
    """The matplotlib Figure of a loaded task: its data and the fitted curve."""
    experiment = experiment_of(loaded["task"])
    analysis = loaded["meta"].get("analysis") or {}
    if experiment.stacked:
        fit = {qubit: one.get("fit") for qubit, one in (analysis.get("qubits") or {}).items()}
    else:
        fit = analysis.get("fit")
    fig = experiment.plot(loaded["data"], fit)
    axes = fig.axes[0]
    axes.set_title(f"Task[{tid}] {axes.get_title()}", fontsize=10)
    return fig


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)
