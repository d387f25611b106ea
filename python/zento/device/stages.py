"""The pipeline's stage services, each run in worker processes of its own: a compiler that turns a
step into a pulse program, and the simulated device that measures it.

    Stage(Compiler, n, -1, (config,)), Stage(Device, 1, -1, (config,))

Every stage service takes the server's configuration as its one argument. Instructions name the
method "execute". The device's answer is the step's data: a dict of numpy values that the recorder
stores under their keys."""
import os
import signal
import threading
import time

from orvane.service import Service

from zento.device.chip import Chip
from zento.device.pulses import compile_step, require_program

PARENT_POLL = 0.5  # s between looks at whether the server process is still there
EXIT_GRACE = 10.0  # s a worker may take to end once the server is gone


class Compiler(Service):
    """Step (zento.device.pulses) -> pulse program."""

    def __init__(self, config=None):
        super().__init__()

    def execute(self, step):
        return compile_step(step)


class Device(Service):
    """Pulse program -> data, measured on the simulated chip that the server's configuration
    describes (zento.device.chip)."""

    def __init__(self, config=None):
        super().__init__()
        self.chip = Chip(config)
        self.finished = True  # the last stage: each step leaving it is a finished one

    def execute(self, program):
        require_program(program)
        return self.chip.measure(program)


def ending_with_server(service):
    """The stage service class, made to end its worker process when told to and once the server
    process is gone: a server killed outright cannot stop its workers, which would wait for steps
    forever. The class keeps its name, by which instructions skip stages."""
    def __init__(self, *args):
        # a worker forked after the server set its own handlers must not keep them
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        _exit_with_parent()
        service.__init__(self, *args)
    return type(service.__name__, (service,), {"__init__": __init__, "__module__": service.__module__,
                                               "__doc__": service.__doc__})


def _exit_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(PARENT_POLL)
        # ended as the pipeline ends its workers, so that an instrument stage turns its outputs off
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(EXIT_GRACE)
        os._exit(0)
    threading.Thread(target=watch, name="exit-with-server", daemon=True).start()
