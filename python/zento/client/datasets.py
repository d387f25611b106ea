"""A task's data as its data file describes them: sorted along the swept axis, which is the
dimension (with a `qubit` dimension for a task on several qubits); the coordinates (the axis, and in spectroscopy the absolute drive frequency) and every
variable with its unit and long name; the fitted curve beside the data; the fitted values and
their standard errors as variables with units; the task, its parameters as run, the registry
values it read, who ran it where and when, the server's version and the registry's commits
before and after as attributes (nested ones flattened with dots: "parameters.shots",
"registry.Q0.setting.pi_amp")."""
import functools
import json
from typing import NamedTuple

import numpy as np

from zento.client.errors import ServerError
from zento.client.messages import explain


@functools.cache
def catalog():
    """The experiments this client knows: the built-in ones and those of installed packages."""
    from zento.experiments import Catalog
    return Catalog.load()


def experiment_of(task):
    """The experiment of a task body, as the server built it."""
    return catalog().build(task)


def checked_load(reply, tid, client=None):
    """A `load` reply, checked: {"data": arrays, "meta": dict, "task": dict}. A failure text is
    raised as a ServerError with its message (client: for a look at the task)."""
    if isinstance(reply, str):
        raise ServerError(explain(reply, tid=tid, client=client).text)
    fine = (isinstance(reply, dict) and isinstance(reply.get("data"), dict) and isinstance(reply.get("meta"), dict)
            and isinstance(reply.get("task"), dict)
            and all(isinstance(value, np.ndarray) for value in reply["data"].values()))
    if not fine:
        raise ValueError(f"the server's data of task {tid} are not arrays with meta and task")
    return reply


def layout(loaded):
    """The dimension, coordinates and variables of a loaded task: as its data file describes
    them, or (a file written before data files described themselves) as its experiment does."""
    meta = loaded["meta"]
    if "variables" in meta:
        return meta
    return experiment_of(loaded["task"]).description()


class Contents(NamedTuple):
    """What a file of a task holds: name -> (dimensions, values, attributes) of the coordinates
    and of the other variables, the attributes of the whole (texts and numbers), and the swept
    dimension."""
    coords: dict
    variables: dict
    attrs: dict
    dimension: str


def dataset(loaded, tid):
    """The xarray Dataset of a loaded task; a task on several qubits has a `qubit` dimension."""
    import xarray as xr

    found = contents(loaded, tid)
    return xr.Dataset(found.variables, coords=found.coords, attrs=found.attrs)


def contents(loaded, tid):
    """The Contents of a loaded task, as its Dataset holds them (without xarray)."""
    described, meta = layout(loaded), loaded["meta"]
    axis, known = described["dimension"], described["variables"]
    data = loaded["data"]
    if axis not in data:
        raise LookupError(f"task {tid} has no data: it ended {meta.get('status', '')} before a step was recorded")
    qubits, stacked = qubits_of(loaded)
    along = (axis, "qubit") if stacked else (axis,)
    swept = np.asarray(data[axis])
    order = np.argsort(swept.reshape(len(swept), -1)[:, 0], kind="stable")
    coords, variables = {}, {}
    for key, values in data.items():
        values = np.asarray(values)[order]
        if key == axis and stacked:
            values = values[:, 0]  # every qubit's steps sweep the same values
        dims = (*(along if key != axis else (axis,)), *(f"{key}_{n}" for n in range(len(along), values.ndim)))
        (coords if key in described["coordinates"] else variables)[key] = (dims[:values.ndim], values,
                                                                           known.get(key, {}))
    if stacked:
        coords["qubit"] = (("qubit",), np.array(qubits), {"long_name": "qubit"})
    analysis = meta.get("analysis") or {}
    each = analysis.get("qubits") or {} if stacked else {qubits[0]: analysis}
    curves = [np.asarray(each.get(qubit, {}).get("curve", np.full(len(swept), np.nan)), dtype=float)
              for qubit in qubits]
    if all(curve.shape == (len(swept),) for curve in curves):
        measured = known.get("population", {})
        variables["fit"] = (along, np.stack(curves, axis=-1) if stacked else curves[0],
                            {"units": measured.get("units", ""),
                             "long_name": f"fitted model of the {measured.get('long_name', 'data')}"})
    variables.update(fitted(each, qubits, stacked))
    return Contents(coords, variables, attributes(loaded, tid, analysis, each if stacked else {}), axis)


def qubits_of(loaded):
    """(the task's qubits in the order of the data's qubit axis, whether the data have that axis)."""
    qubit = loaded["task"].get("qubit", "Q0")
    stacked = isinstance(qubit, list)
    return list(loaded["meta"].get("qubits") or (qubit if stacked else [qubit])), stacked


def fitted(each, qubits, stacked):
    """The fit's values and standard errors as variables "fit_<name>" and "stderr_<name>" (the
    fit's quality, "points" and "chi2", without an error), with
    their units and long names: scalars, or along the qubit axis (NaN where a qubit has none)."""
    fits = {qubit: dict((each.get(qubit) or {}).get("fit") or {}) for qubit in qubits}
    errors = {qubit: fit.pop("stderr", {}) or {} for qubit, fit in fits.items()}
    quantities = {name: quantity for one in each.values() for name, quantity in (one.get("quantities") or {}).items()}
    names = list(dict.fromkeys(name for fit in fits.values() for name, value in fit.items() if _number(value)))
    variables = {}
    for name in names:
        quantity = quantities.get(name, {})
        units, long_name = quantity.get("units", ""), quantity.get("long_name", name)
        for prefix, found, text in (("fit", fits, "fitted"), ("stderr", errors, "standard error of the fitted")):
            if not any(name in found[qubit] for qubit in qubits):
                continue   # a fit's quality (points, chi2) has no error of its own
            values = [found[qubit].get(name, np.nan) for qubit in qubits]
            if all(_number(value) for value in values) or stacked:
                variables[f"{prefix}_{name}"] = (("qubit",) if stacked else (), values if stacked else values[0],
                                                 {"units": units, "long_name": f"{text} {long_name}"})
    return variables


def attributes(loaded, tid, analysis, each):
    """The Dataset's attributes: texts and numbers only, as netCDF keeps them (each: qubit ->
    analysis of a task on several qubits, whose fits that failed are named)."""
    meta, task = loaded["meta"], loaded["task"]
    times = meta.get("times") or {}
    attrs = {"tid": tid, "experiment": task.get("experiment", ""), "user": meta.get("user", ""),
             "system": meta.get("system", ""), "status": meta.get("status", ""),
             **{f"{name}_time": times[name] for name in ("submitted", "started", "finished") if name in times},
             "server_version": meta.get("server_version", ""),
             "registry_commit_before": meta.get("registry_commit_before", ""),
             "registry_commit_after": meta.get("committed", ""),
             "summary": analysis.get("summary", ""), "fit_error": analysis.get("error", ""),
             "task": json.dumps(task), "updates": json.dumps(analysis.get("updates", {}))}
    attrs.update({f"fit_error_{qubit}": one["error"] for qubit, one in each.items() if one.get("error")})
    attrs.update(flat("parameters", meta.get("parameters") or {}))
    attrs.update(flat("registry", meta.get("registry") or {}))
    return {key: value for key, value in attrs.items() if isinstance(value, str) or _number(value)}


def flat(prefix, tree):
    """Nested dicts as "prefix.key.key" -> leaf; arrays are left out (the swept values are the
    coordinate)."""
    if not isinstance(tree, dict):
        return {} if isinstance(tree, (np.ndarray, list)) else {prefix: tree}
    leaves = {}
    for key, value in tree.items():
        leaves.update(flat(f"{prefix}.{key}", value))
    return leaves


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
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))
