"""The compiler: a step of an experiment, written in gates with the registry values it carries,
becomes a pulse program with absolute times, amplitudes and carrier frequencies.

A step (what an experiment's steps() makes, the cache of an instruction) plays on one or more
qubits at once:

    {"shots": 1000, "seed": [tid, index], "task": tid,
     "stack": False,           # True: the data get a trailing axis, one value per qubit
     "record": {"delay": s},   # numbers recorded with the step's data
     "qubits": [{"qubit": "Q0",
                 "settings": {"frequency": Hz, "pi_amp": a, "pi_duration": s, "readout_frequency": Hz},
                 "offset": Hz,   # the drive carrier is settings.frequency + offset
                 "ops": [{"op": "x90"}, {"op": "wait", "duration": s}, {"op": "x90", "phase": rad}, ...]},
                ...]}

Gates: "x180" and "x90" (square pulses of pi_duration at pi_amp and pi_amp/2), "drive" (a square
pulse of its own "amplitude" and "duration"), "wait" (a "duration" without drive); "x180", "x90"
and "drive" take an optional "phase" (rad). The qubits are read out together: each qubit's gates
end when the longest program ends, and the readout follows. Everything is checked here, before
the device is touched: the values come from clients and the registry.

The program (what the last stage plays):

    {"shots", "seed", "task", "stack", "record",
     "readout": s,             # start of the common readout
     "qubits": [{"qubit": "Q0", "carrier": Hz, "readout_frequency": Hz,
                 "pulses": [{"start": s, "duration": s, "amplitude": a, "frequency": Hz, "phase": rad}]}]}"""
from zento.checks import integer, known_keys, number, positive, qubit_name

MAX_SHOTS = 100_000
MAX_OPS = 1000
MAX_QUBITS = 32
MAX_PROGRAM = 10e-3          # s, from the first gate to the readout
RESERVED = {"counts", "population", "frequency", "raw", "extra"}   # data keys the record may not take
SETTINGS = {"frequency": 50e9, "pi_amp": 1.0, "pi_duration": MAX_PROGRAM, "readout_frequency": 50e9}  # upper bounds


def _settings(where, given):
    if not isinstance(given, dict):
        raise ValueError(f"{where}.settings must be a dict, got {given!r}")
    missing = [key for key in SETTINGS if key not in given]
    if missing:
        raise ValueError(f"{where}.settings lack {missing}")
    return {key: positive(f"{where}.settings.{key}", given[key], high) for key, high in SETTINGS.items()}


def _pulse(op, settings, where):
    """(amplitude, duration, phase) of a driving gate, None for a wait."""
    kind = op.get("op")
    allowed = {"x180": {"phase"}, "x90": {"phase"}, "drive": {"amplitude", "duration", "phase"},
               "wait": {"duration"}}
    if kind not in allowed:
        raise ValueError(f"{where}: unknown gate {kind!r}; known: {sorted(allowed)}")
    known_keys(f"{where}: gate {kind!r}", op, allowed[kind] | {"op"})
    if kind == "wait":
        return None, number(f"{where}.duration", op.get("duration"), 0.0, MAX_PROGRAM)
    phase = number(f"{where}.phase", op.get("phase", 0.0), -1e3, 1e3)
    if kind == "drive":
        amplitude = number(f"{where}.amplitude", op.get("amplitude"), -1.0, 1.0)
        return (amplitude, phase), number(f"{where}.duration", op.get("duration"), 0.0, MAX_PROGRAM)
    amplitude = settings["pi_amp"] / (1 if kind == "x180" else 2)
    return (amplitude, phase), settings["pi_duration"]


def _record(step):
    record = step.get("record", {})
    if not isinstance(record, dict) or len(record) > 16:
        raise ValueError(f"step record must be a dict of at most 16 numbers, got {record!r}")
    for key, value in record.items():
        if not isinstance(key, str) or not key.isidentifier() or key in RESERVED:
            raise ValueError(f"step record key {key!r} must be an identifier other than {sorted(RESERVED)}")
        number(f"record.{key}", value)
    return dict(record)


def _channel(where, given):
    """One qubit's part of a step: its pulses from time 0, and when they end."""
    if not isinstance(given, dict):
        raise ValueError(f"{where} must be a dict, got {type(given).__name__}")
    qubit = qubit_name(f"{where}.qubit", given.get("qubit"))
    settings = _settings(where, given.get("settings"))
    carrier = settings["frequency"] + number(f"{where}.offset", given.get("offset", 0.0), -1e9, 1e9)
    ops = given.get("ops")
    if not isinstance(ops, list) or len(ops) > MAX_OPS:
        raise ValueError(f"{where}.ops must be a list of at most {MAX_OPS} gates, got {ops!r:.200}")
    pulses, now = [], 0.0
    for index, op in enumerate(ops):
        if not isinstance(op, dict):
            raise ValueError(f"{where}.ops[{index}] must be a dict, got {op!r}")
        drive, duration = _pulse(op, settings, f"{where}.ops[{index}]")
        if drive is not None:
            amplitude, phase = drive
            pulses.append({"start": now, "duration": duration, "amplitude": amplitude,
                           "frequency": carrier, "phase": phase})
        now += duration
        if now > MAX_PROGRAM:
            raise ValueError(f"{where}: the program runs longer than {MAX_PROGRAM:g} s at ops[{index}]")
    return {"qubit": qubit, "carrier": carrier, "readout_frequency": settings["readout_frequency"],
            "pulses": pulses}, now


def _delayed(channel, shift):
    """The channel with its pulses `shift` seconds later."""
    return {**channel, "pulses": [{**pulse, "start": pulse["start"] + shift} for pulse in channel["pulses"]]}


def compile_step(step):
    """The pulse program of a step (see the module's text)."""
    if not isinstance(step, dict):
        raise ValueError(f"a step must be a dict, got {type(step).__name__}")
    shots = integer("step shots", step.get("shots"), 1, MAX_SHOTS)
    seed = step.get("seed")
    if not isinstance(seed, list) or not 1 <= len(seed) <= 4:
        raise ValueError(f"step seed must be a list of 1 to 4 integers, got {seed!r}")
    seed = [integer("step seed", part, 0, 2**63 - 1) for part in seed]
    task = integer("step task", step.get("task", 0), 0, 2**63 - 1)
    given = step.get("qubits")
    if not isinstance(given, list) or not 1 <= len(given) <= MAX_QUBITS:
        raise ValueError(f"step qubits must be a list of 1 to {MAX_QUBITS} qubits, got {given!r:.200}")
    channels = [_channel(f"qubits[{index}]", part) for index, part in enumerate(given)]
    names = [channel["qubit"] for channel, _ in channels]
    if len(set(names)) != len(names):
        raise ValueError(f"step qubits must differ, got {names}")
    stack = step.get("stack", False)
    if not isinstance(stack, bool) or (not stack and len(names) > 1):
        raise ValueError(f"step stack must be true or false, and true for several qubits, got {stack!r}")
    readout = max(end for _, end in channels)
    return {"shots": shots, "seed": seed, "task": task, "stack": stack, "record": _record(step),
            "readout": readout, "qubits": [_delayed(channel, readout - end) for channel, end in channels]}


def require_program(program):
    """Refuses what is no compiled program: a step whose compilation failed still passes the
    stages after the compiler, as it was."""
    if not isinstance(program, dict) or "readout" not in program:
        raise ValueError("not a pulse program: the step was not compiled")
