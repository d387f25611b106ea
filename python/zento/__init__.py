"""zento: the experiment server built on orvane, and its client.

    zento.server       the server program (`zento serve`): ZentoServer, its commands' declaration,
                       the gate that admits callers, roles, the task journal, the configuration
    zento.client       zento.Client for notebooks and the `zento` command line
    zento.device       the simulated chip, its pulse compiler and the stage services that play it
    zento.experiments  the experiments a task may name, their parameters, fits and registry layout

The names below load on first use, so that the command line starts without numpy or the server."""
import importlib

_EXPORTS = {
    "Client": "zento.client.client",
    "Outcome": "zento.client.outcome",
    "RoutineOutcome": "zento.client.outcome",
    "RoutineStopped": "zento.client.errors",
    "ServerError": "zento.client.errors",
    "TaskFailed": "zento.client.errors",
    "Unreachable": "zento.client.errors",
    "ZentoError": "zento.client.errors",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError(f"module 'zento' has no attribute {name!r}")
    return getattr(importlib.import_module(_EXPORTS[name]), name)
