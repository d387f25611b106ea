"""The registry layout the experiments read and calibrate, one node per qubit:

    Q0.setting.frequency           Hz   drive frequency: the best estimate of the qubit's
    Q0.setting.pi_amp                   amplitude (full scale 1) of a pi pulse
    Q0.setting.pi_duration         s    length of the pi and pi/2 pulses
    Q0.setting.T2star              s    dephasing time from the last Ramsey
    Q0.setting.T1                  s    energy relaxation time from the last T1
    Q0.setting.readout_frequency   Hz   readout tone

and a new system's registry, from rough guesses of the simulated device's truth."""
from zento.checks import known_keys, meant, positive
from zento.device.chip import Chip
from zento.device.pulses import SETTINGS

BOUNDS = {**SETTINGS, "T2star": 1.0, "T1": 1.0}     # upper bounds of the settings
GUESS_GRID = 5e6           # Hz: a design targets a frequency this coarsely
NOMINAL = {"pi_amp": 0.5, "pi_duration": 40e-9, "T2star": 10e-6, "T1": 20e-6}


def path(qubit, key):
    return f"{qubit}.setting.{key}"


def read_settings(registry, qubit):
    """What the compiler needs of the qubit's settings, checked: a registry may hold anything a
    client wrote, and a missing path answers with an error text instead of raising."""
    if qubit not in registry:
        raise ValueError(f"qubit {qubit!r} is not in the registry{meant([qubit], list(registry.nodes))}")
    return {key: positive(path(qubit, key), registry.query(path(qubit, key)), BOUNDS[key]) for key in SETTINGS}


def initial_registry(config=None):
    """Node name -> node of every simulated qubit: its frequency rounded to the design grid, the
    readout tone on its resonator, nominal pulses; config["initial"][qubit] overrides any of them."""
    initial, qubits = (config or {}).get("initial", {}), Chip(config).qubits
    unknown = set(initial) - set(qubits)
    if unknown:
        raise ValueError(f"initial settings for qubit(s) {sorted(unknown)} that the device lacks")
    nodes = {}
    for name, truth in qubits.items():
        given = initial.get(name, {})
        known_keys(f"initial settings of {name}", given, BOUNDS)
        setting = {"frequency": round(truth.frequency / GUESS_GRID) * GUESS_GRID,
                   **NOMINAL, "readout_frequency": truth.readout_frequency, **given}
        nodes[name] = {"setting": {key: positive(f"initial {path(name, key)}", value, BOUNDS[key])
                                   for key, value in setting.items()}}
    return nodes
