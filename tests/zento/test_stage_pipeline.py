"""The two stage services in a real pipeline of worker processes: steps and programs travel
between processes, the seeded device answers each step as it does in-process, and a bad step comes
back with the compiler's error."""
import numpy as np

from orvane.bases import Finish, Instruction
from orvane.pipeline import Pipeline, Stage

from zento.experiments import Rabi
from zento.device.stages import Compiler, Device

CONFIG = {"device": {"seed": 5}}


def test_steps_run_through_compiler_and_device_workers_as_they_do_in_process(shared, reap, registry):
    state, lock = shared
    steps = Rabi({"amplitudes": {"points": 11}, "shots": 800}).steps(registry, seed=3)
    spoiled = {**steps[0], "shots": 0}
    line = Pipeline(len(steps) + 1, lock, state)
    line.initialize([Stage(Compiler, 2), Stage(Device, 1, -1, (CONFIG,))])
    reap([executor for stage in line.pool for executor in stage])
    line.power("on")
    for sid, step in enumerate(steps):
        line.put(Instruction(3, sid, step, "execute"))
    line.put(Instruction(3, len(steps), spoiled, "execute"))
    results = {r.sid: r for r in (line.result() for _ in range(len(steps) + 1))}
    for _ in line.pool[0]:
        line.put(Finish(3, -1, []))
    assert type(line.result()) is Finish

    compiler, device = Compiler(), Device(CONFIG)
    for sid, step in enumerate(steps):
        assert results[sid].exception == {}
        expected = device.execute(compiler.execute(step))
        assert results[sid].cache.keys() == expected.keys()
        assert all(np.array_equal(results[sid].cache[key], expected[key]) for key in expected)
    assert results[len(steps)].exception == {"Compiler": "step shots must be between 1 and 100000, got 0",
                                             "Device": "not a pulse program: the step was not compiled"}
    assert results[len(steps)].cache == spoiled
