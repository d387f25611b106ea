"""The simulated transmon chip: each qubit's true parameters, and the measurement of a pulse program
with binomial shot noise and imperfect readout. Seeded: one program measured with one seed gives
the same counts in any worker process.

Its truth comes from the server's configuration:

    {"device": {"seed": 0, "qubits": {"Q0": {"frequency": 5.1032e9, "T1": 45e-6, ...}, ...}}}

A qubit listed there takes the defaults below for the keys it leaves out; without "qubits" the
chip has the default qubits."""
import math
import zlib
from dataclasses import dataclass, fields

import numpy as np

from zento.device import bloch
from zento.checks import integer, known_keys, positive

BASE_TRUTH = {
    "frequency": 5.1032e9,         # Hz
    "pi_amp": 0.46,                # drive amplitude (full scale 1) of a pi pulse lasting pulse_duration
    "pulse_duration": 40e-9,       # s
    "T1": 45e-6,                   # s
    "T2star": 21e-6,               # s, the dephasing time seen by Ramsey fringes
    "readout_frequency": 7.05e9,   # Hz, of the readout resonator
    "readout_linewidth": 2e6,      # Hz, full width of the resonator
    "fidelity0": 0.97,             # P(read 0 | in 0)
    "fidelity1": 0.92,             # P(read 1 | in 1)
}
DEFAULT_QUBITS = {
    "Q0": {},
    "Q1": {"frequency": 5.3418e9, "pi_amp": 0.53, "T1": 38e-6, "T2star": 16e-6, "readout_frequency": 7.12e9},
}


@dataclass(frozen=True)
class Transmon:
    """The true parameters of one qubit, and its physics."""
    frequency: float
    pi_amp: float
    pulse_duration: float
    T1: float
    T2star: float
    readout_frequency: float
    readout_linewidth: float
    fidelity0: float
    fidelity1: float

    @classmethod
    def from_config(cls, name, given):
        if not isinstance(given, dict):
            raise ValueError(f"device qubit {name} must be a table of parameters, got {given!r}")
        known_keys(f"device qubit {name}", given, BASE_TRUTH, "parameter")
        merged = {**BASE_TRUTH, **DEFAULT_QUBITS.get(name, {}), **given}
        high = {"frequency": 50e9, "readout_frequency": 50e9, "readout_linewidth": 1e9}  # others: seconds or fractions
        values = {f.name: positive(f"device qubit {name} {f.name}", merged[f.name], high.get(f.name, 1.0))
                  for f in fields(cls)}
        if values["fidelity0"] + values["fidelity1"] <= 1.0:
            raise ValueError(f"device qubit {name}: fidelity0 + fidelity1 must exceed 1 for a readout that tells the states apart")
        if values["T2star"] > 2 * values["T1"]:
            raise ValueError(f"device qubit {name}: T2star {values['T2star']:g} s cannot exceed 2*T1 = {2 * values['T1']:g} s")
        return cls(**values)

    def rabi_rate(self, amplitude):
        """The Rabi frequency (Hz) of a resonant drive: linear in the amplitude."""
        return amplitude / (2.0 * self.pi_amp * self.pulse_duration)

    def population(self, pulses, readout):
        """The excited-state population at the time `readout`, starting from the ground state."""
        vector, now = bloch.GROUND, 0.0
        for pulse in pulses:
            vector = bloch.evolve(vector, (0.0, 0.0, 0.0), pulse["start"] - now, self.T1, self.T2star)
            vector = bloch.drive(vector, pulse["start"], pulse["duration"],
                                 2 * math.pi * self.rabi_rate(pulse["amplitude"]),
                                 2 * math.pi * (self.frequency - pulse["frequency"]),
                                 pulse["phase"], self.T1, self.T2star)
            now = pulse["start"] + pulse["duration"]
        return bloch.excited(bloch.evolve(vector, (0.0, 0.0, 0.0), readout - now, self.T1, self.T2star))

    def read_one(self, population, readout_frequency):
        """P(read 1) for an excited-state population. Off the resonator the two states' responses
        merge, and the contrast falls as the resonator's Lorentzian."""
        contrast = 1.0 / (1.0 + (2.0 * (readout_frequency - self.readout_frequency) / self.readout_linewidth) ** 2)
        false_one = 0.5 - (self.fidelity0 - 0.5) * contrast
        true_one = 0.5 + (self.fidelity1 - 0.5) * contrast
        return population * true_one + (1.0 - population) * false_one


class Chip:
    """The simulated qubits of the configuration, measured shot by shot."""

    def __init__(self, config=None):
        device = (config or {}).get("device", {})
        known_keys("device", device, ("qubits", "seed"))
        qubits = device.get("qubits", DEFAULT_QUBITS)
        if not isinstance(qubits, dict) or not qubits:
            raise ValueError(f"device qubits must be a non-empty table, got {qubits!r}")
        self.qubits = {name: Transmon.from_config(name, given) for name, given in qubits.items()}
        self.seed = integer("device seed", device.get("seed", 0), 0, 2**63 - 1)

    def qubit(self, name):
        try:
            return self.qubits[name]
        except KeyError:
            raise ValueError(f"no qubit {name!r} on the device; it has {sorted(self.qubits)}") from None

    def chance(self, name, pulses, readout, readout_frequency):
        """P(read 1) of the qubit after the pulses, read out at the time `readout` (s) with a tone
        at `readout_frequency` (Hz)."""
        qubit = self.qubit(name)
        return qubit.read_one(qubit.population(pulses, readout), readout_frequency)

    def measure(self, program):
        """Plays a compiled program (zento.device.pulses) on its qubits together and returns its
        data: the counts of "1" among the shots, their fraction, the drive's carrier and the
        program's recorded values; one value per qubit along a trailing axis when the program
        stacks them, else the one qubit's."""
        counts = []
        for channel in program["qubits"]:
            chance = self.chance(channel["qubit"], channel["pulses"], program["readout"], channel["readout_frequency"])
            rng = np.random.default_rng([self.seed, zlib.crc32(channel["qubit"].encode()), *program["seed"]])
            counts.append(rng.binomial(program["shots"], chance))
        carriers = [channel["carrier"] for channel in program["qubits"]]
        return data_of(program, counts, carriers)


def data_of(program, counts, carriers):
    """A step's data from the counts of "1" and the drive carriers of the program's qubits."""
    counts = np.asarray(counts, dtype=np.int64)
    data = {"counts": counts, "population": counts / np.float64(program["shots"]),
            "frequency": np.asarray(carriers, dtype=np.float64)}
    data.update({key: np.full(len(counts), value, dtype=np.float64) for key, value in program["record"].items()})
    if program["stack"]:
        return data
    return {key: values[0] for key, values in data.items()}
