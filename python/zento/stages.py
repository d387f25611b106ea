"""The pipeline's stage services, each run in worker processes of its own: a compiler that turns a
step into a pulse program, and the simulated device that measures it.

    Stage(Compiler, n), Stage(Device, 1, -1, (config,))

Instructions name the method "execute". The device's answer is the step's data: a dict of numpy
values that the recorder stores under their keys."""
from orvane.service import Service

from zento.device import Chip
from zento.pulses import compile_step


class Compiler(Service):
    """Step (zento.pulses) -> pulse program."""

    def execute(self, step):
        return compile_step(step)


class Device(Service):
    """Pulse program -> data, measured on the simulated chip that the server's configuration
    describes (zento.device)."""

    def __init__(self, config=None):
        super().__init__()
        self.chip = Chip(config)
        self.finished = True  # the last stage: each step leaving it is a finished one

    def execute(self, program):
        # an instruction whose compilation failed still passes this stage, with the step
        if not isinstance(program, dict) or "pulses" not in program:
            raise ValueError("not a pulse program: the step was not compiled")
        return self.chip.measure(program)
