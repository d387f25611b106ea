"""The compiler: a step of an experiment, written in gates with the registry values it carries,
becomes a pulse program with absolute times, amplitudes and carrier frequencies.

A step (what an experiment's steps() makes, the cache of an instruction):

    {"qubit": "Q0", "shots": 1000, "seed": [tid, index],
     "settings": {"frequency": Hz, "pi_amp": a, "pi_duration": s, "readout_frequency": Hz},
     "offset": Hz,            # the drive carrier is settings.frequency + offset
     "ops": [{"op": "x90"}, {"op": "wait", "duration": s}, {"op": "x90", "phase": rad}, ...],
     "record": {"delay": s}}  # numbers recorded with the step's data

Gates: "x180" and "x90" (square pulses of pi_duration at pi_amp and pi_amp/2), "drive" (a square
pulse of its own "amplitude" and "duration"), "wait" (a "duration" without drive); "x180", "x90"
and "drive" take an optional "phase" (rad). The readout follows the last gate. Everything is
checked here, before the device is touched: the values come from clients and the registry."""
from zento.checks import integer, known_keys, number, positive

MAX_SHOTS = 100_000
MAX_OPS = 1000
MAX_PROGRAM = 10e-3          # s, from the first gate to the readout
RESERVED = {"counts", "population", "frequency", "raw", "extra"}   # data keys the record may not take
SETTINGS = {"frequency": 50e9, "pi_amp": 1.0, "pi_duration": MAX_PROGRAM, "readout_frequency": 50e9}  # upper bounds


def _settings(step):
    given = step.get("settings")
    if not isinstance(given, dict):
        raise ValueError(f"step settings must be a dict, got {given!r}")
    missing = [key for key in SETTINGS if key not in given]
    if missing:
        raise ValueError(f"step settings lack {missing}")
    return {key: positive(f"settings.{key}", given[key], high) for key, high in SETTINGS.items()}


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


def compile_step(step):
    """The pulse program of a step (see the module's text)."""
    if not isinstance(step, dict):
        raise ValueError(f"a step must be a dict, got {type(step).__name__}")
    qubit = step.get("qubit")
    if not isinstance(qubit, str) or not qubit.isidentifier():
        raise ValueError(f"step qubit must be a name such as 'Q0', got {qubit!r}")
    shots = integer("step shots", step.get("shots"), 1, MAX_SHOTS)
    seed = step.get("seed")
    if not isinstance(seed, list) or not 1 <= len(seed) <= 4:
        raise ValueError(f"step seed must be a list of 1 to 4 integers, got {seed!r}")
    seed = [integer("step seed", part, 0, 2**63 - 1) for part in seed]
    settings = _settings(step)
    carrier = settings["frequency"] + number("step offset", step.get("offset", 0.0), -1e9, 1e9)
    ops = step.get("ops")
    if not isinstance(ops, list) or len(ops) > MAX_OPS:
        raise ValueError(f"step ops must be a list of at most {MAX_OPS} gates, got {ops!r}")

    pulses, now = [], 0.0
    for index, op in enumerate(ops):
        if not isinstance(op, dict):
            raise ValueError(f"ops[{index}] must be a dict, got {op!r}")
        drive, duration = _pulse(op, settings, f"ops[{index}]")
        if drive is not None:
            amplitude, phase = drive
            pulses.append({"start": now, "duration": duration, "amplitude": amplitude,
                           "frequency": carrier, "phase": phase})
        now += duration
        if now > MAX_PROGRAM:
            raise ValueError(f"the program runs longer than {MAX_PROGRAM:g} s at ops[{index}]")
    return {"qubit": qubit, "shots": shots, "seed": seed, "pulses": pulses,
            "readout": {"start": now, "frequency": settings["readout_frequency"]},
            "record": {**_record(step), "frequency": carrier}}
