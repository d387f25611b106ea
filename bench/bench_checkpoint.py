"""Registry checkpoints on the registry of bench_registry.py: the binary image against pickle
(protocol 5) of the same node table, save and load in memory, and a full
checkpoint(tid=..., wicom=True): both files written and one git commit."""
import contextlib
import io
import os
import pickle
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_registry import REPEAT, compare, median_time, registry_data  # noqa: E402

from orvane.bases.paramtree import ZentoRegistry, dump_image, load_image  # noqa: E402

def main():
    with contextlib.redirect_stdout(io.StringIO()):
        reg = ZentoRegistry(registry=registry_data())
    nodes = reg.nodes
    image = dump_image(reg)
    pickled = pickle.dumps(nodes, protocol=5)
    back = load_image(image)
    assert list(back) == list(nodes) and back["Q7"].todict() == nodes["Q7"].todict()
    print(f"image {len(image)} bytes, pickle {len(pickled)} bytes")
    compare("image save", median_time(dump_image, reg), median_time(pickle.dumps, nodes, 5))
    compare("image load", median_time(load_image, image), median_time(pickle.loads, pickled))

    with tempfile.TemporaryDirectory() as home:
        os.chdir(home)
        saved = ZentoRegistry("cfg/bench.ckpt")
        for name, node in nodes.items():
            if name not in saved:
                saved.create(name, node.todict())
        times = []
        for tid in range(1, REPEAT + 1):
            saved.update("Q0.setting.LO", float(tid))  # something to commit every time
            start = time.perf_counter()
            commit = saved.checkpoint(tid=tid, wicom=True)
            times.append(time.perf_counter() - start)
            assert len(commit) == 40, commit
        print(f"checkpoint(tid, wicom=True): {statistics.median(times) * 1e3:.2f} ms "
              f"(image, JSON, one commit)")


if __name__ == "__main__":
    main()
