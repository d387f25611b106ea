"""The server's own stage services, timed: the compiler notes when a step starts, the device when
it ends, and both times travel with the step's data (as "started" and "ended", seconds since the
epoch) so that bench_dispatch reads them back with the task's results."""
import time

import numpy as np

from zento.device.stages import Compiler, Device


class TimedCompiler(Compiler):
    def execute(self, step):
        started = time.time()
        return {"program": super().execute(step), "started": started}


class TimedDevice(Device):
    def execute(self, timed):
        data = super().execute(timed["program"])
        return {**data, "started": np.float64(timed["started"]), "ended": np.float64(time.time())}
