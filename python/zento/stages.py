"""The demo's pipeline stages: a compiler that turns a step into a pulse program, and a simulated
qubit that measures it. Each runs in worker processes of its own."""
import numpy as np

from orvane.service import Service

LINEWIDTH = 2e6  # Hz, of the simulated qubit's resonance


class Compile(Service):
    """Turns a step {"qubit", "freq", "shots"} into the program the measurement plays."""

    def execute(self, step):
        return {**step, "pulses": [("drive", step["freq"], 40e-9), ("readout", 0.0, 2e-6)]}


class Measure(Service):
    """Plays a program on a simulated qubit resonating at `resonance` and returns the counts of
    |1> for each repetition block."""

    def __init__(self, resonance):
        super().__init__()
        self.resonance = resonance
        self.finished = True  # the last stage: each step leaving it is a finished one

    def execute(self, program):
        detuning = (program["freq"] - self.resonance) / LINEWIDTH
        excited = 0.05 + 0.9 / (1.0 + detuning**2)
        rng = np.random.default_rng(int(program["freq"]) % 2**32)
        return rng.binomial(program["shots"], excited, size=4)
