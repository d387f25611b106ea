"""What a task's plot shows: its points along the swept axis so far (sorted once it ended) and the
fitted curve. A task on one qubit: "x", "y" and "curve"; on several: "x" and "series", one
{"qubit", "y", "curve"} for each of its qubits in order."""
import numpy as np

from zento.client import datasets
from zento.client.outcome import ENDED

NOTHING = {"axis": "", "scale": 1, "unit": "", "x": [], "y": [], "curve": None, "domain": None}


def points_of(client, tid):
    entry = client.journal(tid)
    try:
        experiment = datasets.experiment_of(entry["body"])
    except ValueError:  # a task refused as it started: nothing was measured
        return NOTHING
    axis, (scale, unit) = experiment.axis, experiment.display
    swept = experiment.axes()[axis]
    shown = {"axis": axis, "scale": scale, "unit": unit, "domain": [float(swept.min()), float(swept.max())]}
    measured = ended(client, tid, experiment) if entry["state"] in ENDED else so_far(client, tid, experiment)
    return {**shown, **series(experiment, *measured)}


def ended(client, tid, experiment):
    """(x, each qubit's y, qubit -> fitted curve) of an ended task's data, sorted along the axis."""
    try:
        loaded = client.loaded(tid)
    except Exception:  # it ended before its data were saved: nothing to draw
        return [], None, {}
    if experiment.axis not in loaded["data"]:  # it ended before its first step
        return [], None, {}
    data = experiment.arrange(loaded["data"])
    analysis = loaded["meta"].get("analysis") or {}
    if experiment.stacked:
        fits = analysis.get("qubits") or {}
        curves = {qubit: (fits.get(qubit) or {}).get("curve") for qubit in experiment.qubits}
    else:
        curves = {experiment.qubits[0]: analysis.get("curve")}
    return columns(experiment, data[experiment.axis])[0], columns(experiment, data["population"]), curves


def so_far(client, tid, experiment):
    """(x, each qubit's y, no curves) of the steps a running task recorded so far."""
    steps = client.fetch(tid)
    if not isinstance(steps, list) or not steps:
        return [], None, {}
    x = columns(experiment, [step[experiment.axis] for step in steps])[0]
    return x, columns(experiment, [step["population"] for step in steps]), {}


def columns(experiment, values):
    """Values of the experiment's data (one per step) -> one list per qubit (the data of a task on
    several qubits have a trailing qubit axis)."""
    values = np.asarray(values)
    if not experiment.stacked:
        return [values.tolist()]
    return [values[..., index].tolist() for index in range(len(experiment.qubits))]


def series(experiment, x, ys, curves):
    ys = ys or [[] for _ in experiment.qubits]
    if not experiment.stacked:
        return {"x": x, "y": ys[0], "curve": curves.get(experiment.qubits[0])}
    return {"x": x, "series": [{"qubit": qubit, "y": y, "curve": curves.get(qubit)}
                               for qubit, y in zip(experiment.qubits, ys)]}
