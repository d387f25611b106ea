"""Demo: one frequency sweep of a qubit, end to end on the embedded defaults (SQLite index, HDF5
data, local git history), wired the way the server program does it.

python3 -m zento.demo [HOME]    HOME defaults to $ZENTO_HOME or ./home; runs again on the same home
"""
import multiprocessing
import os
import sys
from pathlib import Path

import numpy as np

import kybo
from orvane.bases import Finish, Instruction
from orvane.bases.ledger import DataBase, ZentoAccount
from orvane.pipeline import Pipeline, Stage
from orvane.recorder import ZentoRecorder
from orvane.service import Service

USER, PASSWORD, SYSTEM = "demo", "demo-pw", "demo"
QUBITS = {"Q0": {"setting": {"LO": 4.512e9, "IF": 1.0e8}},
          "Q1": {"setting": {"LO": 4.733e9, "IF": 1.2e8}}}
RESONANCE = 4.5e9  # where the simulated Q0 really is
LINEWIDTH = 2e6  # Hz, of its resonance
SHOTS = 1000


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


class Monitor:
    """What the server publishes to clients: progress and data of recorded tasks."""

    def __init__(self, recorder):
        self._recorder = recorder

    def progress(self, tid):
        return self._recorder.vault[tid]()

    def fetch(self, tid):
        return self._recorder.read(tid)["data"]


def open_account(home):
    db = DataBase(home)
    account = ZentoAccount(home, db)
    account.signup(USER, PASSWORD)
    account.mount(SYSTEM)
    account.attach(USER, SYSTEM)
    print(account.login(USER, PASSWORD, ("127.0.0.1", 0)).split(",")[0], f"on system {SYSTEM!r}")
    return db, account


def prepare_registry(registry):
    for name, node in QUBITS.items():
        if name not in registry:
            registry.create(name, node)
    print(f"registry: Q0.setting.LO*2 = {registry.query('Q0.setting.LO*2'):.4e},",
          f"*.setting.LO = {registry.query('*.setting.LO')}")


def sweep(center):
    """The steps of one task: a frequency sweep around the qubit's current LO."""
    return [{"qubit": "Q0", "freq": float(f), "shots": SHOTS}
            for f in np.linspace(center - 10e6, center + 10e6, 21)]


def run_pipeline(tid, steps):
    """Runs the steps through two compilers and one measurement; returns the results by step."""
    with multiprocessing.Manager() as manager:
        line = Pipeline(len(steps), multiprocessing.Lock(), manager.dict(status="RUNNING", ready=0))
        line.initialize([Stage(Compile, 2), Stage(Measure, 1, -1, (RESONANCE,))])
        line.power("on")
        try:
            for sid, step in enumerate(steps):
                line.put(Instruction(tid, sid, step, "execute", name="Spectroscopy", user=USER))
            results = sorted((line.result() for _ in steps), key=lambda r: r.sid)
            for _ in line.pool[0]:
                line.put(Finish(tid, -1, []))
            line.result()  # the Finish that went through every stage
        finally:
            line.power("off")
    failed = [r.exception for r in results if r.exception]
    if failed:
        raise RuntimeError(f"steps failed: {failed}")
    print(f"pipeline: {len(results)} steps compiled and measured, workers stopped")
    return results


def main(home):
    home = Path(home).resolve()
    kybo.ilog("ZentoServer", str(home / "log"))
    print(f"home: {home}")
    db, account = open_account(home)
    registry = account.registry(SYSTEM)
    prepare_registry(registry)

    (last,), = db.execute("SELECT max(TID) FROM task")
    tid = (last or 0) + 1
    steps = sweep(registry.query("Q0.setting.LO"))
    results = run_pipeline(tid, steps)

    recorder = ZentoRecorder(home, db)
    recorder.initialize(tid, name="Spectroscopy:/Q0", user=USER, system=SYSTEM, task={"steps": steps})
    for row in recorder.start(tid, {"shots": SHOTS}):
        db.insert(row)
    for r in results:
        recorder.record(tid, r.sid, {"counts": r.cache, "freq": np.array([steps[r.sid]["freq"]])}, {})

    counts = np.array([r.cache.mean() for r in results])
    best = steps[int(counts.argmax())]["freq"]
    registry.update("Q0.setting.LO", best)
    commit = registry.checkpoint(tid=tid, wicom=True)
    print(f"registry: Q0.setting.LO calibrated to {best:.6e}, checkpoint commit {commit[:10]}")

    _, update = recorder.save(tid, committed=commit)
    db.replace(*update)
    datafile = recorder.vault[tid].filename
    stored = recorder.read(tid)["data"]["counts"]
    print(f"recorder: Task[{tid}] saved to {datafile}, read back counts {np.shape(stored)}")

    with kybo.Server(Monitor(recorder), "ZentoServer", port=0) as server:
        with kybo.connect("ZentoServer", port=server.port) as client:
            status = client.progress(tid)["status"]
            fetched = client.fetch(tid)["counts"]
        print(f"client: Task[{tid}] {status}, fetched counts {fetched.shape} over port {server.port}")
    print("server closed; done")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ZENTO_HOME", "home"))
