"""ZentoRegistry on 100 qubit nodes of about 20 nested parameters each, plus couplers and gates
(a few thousand paths): a plain-path query against Python's eval of the same attribute chain, a
wildcard query against dpath.search over the dictionary form (built once, outside the timing,
which favours the baseline; ours builds it on every query), and the dictionary form against a
plain Python recursive conversion."""
import contextlib
import io
import random
import statistics
import time

import dpath

from orvane.bases.objcore import ZentoAttribute, ZentoObject
from orvane.bases.paramtree import ZentoRegistry

REPEAT = 7
QUBITS = 100


def qubit(rng):
    return {
        "setting": {"LO": rng.random() * 1e9, "IF": rng.random() * 1e8, "POW": rng.randint(-30, 0),
                    "TRIG": rng.choice(["on", "off"])},
        "drive": {"amp": rng.random(), "length": rng.randint(10, 100), "phase": rng.random(),
                  "shape": {"kind": "gauss", "sigma": rng.random()}},
        "probe": {"amp": rng.random(), "length": rng.randint(100, 2000), "freq": rng.random() * 1e9},
        "flux": {"bias": rng.random(), "sweet": rng.random()},
        "calibration": {"T1": rng.random() * 1e-4, "T2": rng.random() * 1e-4, "date": "2026-12-12"},
        "readout": {"threshold": rng.random(), "angle": rng.random()},
    }


def registry_data():
    rng = random.Random(7)
    data = {f"Q{i}": qubit(rng) for i in range(QUBITS)}
    for i in range(QUBITS - 1):
        data[f"C{i}_{i + 1}"] = {"flux": {"bias": rng.random(), "idle": rng.random()},
                                 "coupling": {"g": rng.random() * 1e7, "zz": rng.random() * 1e5}}
    data["gate"] = {kind: {f"Q{i}": {"params": {"frequency": rng.random() * 1e9, "duration": 40,
                                                "amp": rng.random()}}
                           for i in range(QUBITS)}
                    for kind in ("Measure", "X", "Y")}
    return data


def median_time(fn, *args):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def compare(name, ours, baseline, unit="ms", scale=1e3):
    print(f"{name}: ours {ours * scale:.2f} {unit}, baseline {baseline * scale:.2f} {unit}, "
          f"ratio {baseline / ours:.2f}")


def main():
    with contextlib.redirect_stdout(io.StringIO()):
        reg = ZentoRegistry(registry=registry_data())
    form = reg.snapshot("dict")
    leaves = len(list(dpath.search(form, "**", yielded=True, separator=".")))
    print(f"registry: {len(reg.nodes)} nodes, {leaves} paths")

    nodes = reg.nodes
    paths = [f"Q{i}.drive.shape.sigma" for i in range(QUBITS)]
    texts = [f"nodes[{p.split('.', 1)[0]!r}].{p.split('.', 1)[1]}" for p in paths]
    assert [reg.query(p) for p in paths] == [eval(t, {"nodes": nodes}) for t in texts]

    def ours_plain():
        for p in paths:
            reg.query(p)

    def eval_plain():
        for t in texts:
            eval(t, {"nodes": nodes})

    compare("query plain path (per query)", median_time(ours_plain) / len(paths),
            median_time(eval_plain) / len(paths), "us", 1e6)

    pattern = "*.setting.LO"
    ours = reg.query(pattern)
    theirs = dict(dpath.search(form, pattern, yielded=True, separator="."))
    assert ours == theirs and len(ours) == QUBITS
    compare("query wildcard *.setting.LO", median_time(reg.query, pattern),
            median_time(lambda: list(dpath.search(form, pattern, yielded=True, separator="."))))

    def py_todict(obj):
        out = {}
        for key, value in vars(obj).items():
            if isinstance(value, ZentoObject):
                value = py_todict(value)
            elif isinstance(value, ZentoAttribute):
                value = value.data
            elif isinstance(value, str) and value.startswith("&"):
                value = reg.query(value[1:])
            out[key] = value
        return out

    def py_snapshot():
        return {name: py_todict(node) for name, node in nodes.items()}

    assert py_snapshot() == reg.snapshot("dict")
    compare("snapshot dict", median_time(reg.snapshot, "dict"), median_time(py_snapshot))


if __name__ == "__main__":
    main()
