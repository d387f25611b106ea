"""kybo.dumps / kybo.loads against the json module (indent 4, as the registry checkpoints are
written) and orjson (compact: it has no 4-space indent), on a registry-like document of about
5 MB and on a document holding a few large numpy arrays.

The baselines write arrays as nested lists (json through default=tolist, orjson natively) and read
their own text back without rebuilding arrays, which favours them."""
import json
import random
import statistics
import time

import numpy as np
import orjson

import kybo

REPEAT = 11


def registry_document():
    rng = random.Random(7)
    words = ["LO", "POW", "TRIG", "on", "off", "drive", "probe", "flux", "gate", "readout"]
    doc = {}
    for n in range(4800):
        doc[f"Q{n}"] = {
            "setting": {w: rng.choice([rng.random() * 1e9, rng.randint(-100, 100), rng.choice(words)])
                        for w in words},
            "calibration": {"date": "2026-12-12 13:11:36.123", "by": "user%d" % rng.randint(0, 9),
                            "points": [rng.random() for _ in range(12)],
                            "flags": [rng.random() > 0.5 for _ in range(4)]},
            "alias": "@Q%d.setting" % rng.randint(0, 4799),
            "period": rng.randint(0, 10**6),
        }
    return doc


def array_document():
    rng = np.random.default_rng(7)
    return {"I": rng.random((4, 100_000)), "Q": rng.random((4, 100_000)),
            "counts": rng.integers(0, 2**31, 200_000), "mask": rng.random(100_000) > 0.5,
            "meta": {"name": "rabi", "tid": 42}}


def seconds(fn, arg):
    start = time.perf_counter()
    fn(arg)
    return time.perf_counter() - start


def compare(name, ours, ours_arg, baseline, baseline_arg):
    """Runs the two in turn, so that a busy machine slows both alike, and prints the medians."""
    pairs = [(seconds(ours, ours_arg), seconds(baseline, baseline_arg)) for _ in range(REPEAT)]
    mine = statistics.median(p[0] for p in pairs)
    theirs = statistics.median(p[1] for p in pairs)
    print(f"{name}: ours {mine * 1e3:.1f} ms, baseline {theirs * 1e3:.1f} ms, "
          f"ratio {theirs / mine:.2f}")


def tolist(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    raise TypeError(type(value).__name__)


def main():
    for label, doc in (("registry", registry_document()), ("arrays", array_document())):
        indented = kybo.dumps(doc, indent=4)
        compact = kybo.dumps(doc)
        json_text = json.dumps(doc, indent=4, default=tolist)
        orjson_text = orjson.dumps(doc, option=orjson.OPT_SERIALIZE_NUMPY)
        print(f"-- {label}: {len(indented) / 1e6:.1f} MB with indent 4 "
              f"(json's own text {len(json_text) / 1e6:.1f} MB)")
        compare(f"{label} dumps indent=4 vs json", lambda d: kybo.dumps(d, indent=4), doc,
                lambda d: json.dumps(d, indent=4, default=tolist), doc)
        compare(f"{label} loads vs json", kybo.loads, indented, json.loads, json_text)
        compare(f"{label} dumps compact vs orjson", kybo.dumps, doc,
                lambda d: orjson.dumps(d, option=orjson.OPT_SERIALIZE_NUMPY), doc)
        compare(f"{label} loads vs orjson", kybo.loads, compact, orjson.loads, orjson_text)


if __name__ == "__main__":
    main()
