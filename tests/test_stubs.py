"""The type stubs beside the compiled modules: one for each, valid for a strict checker, and read
by mypy when it checks a client's code (a typed client checks clean, a mistyped one is flagged
where it goes wrong)."""
import os
import re
import shutil
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import dovra
import kybo
import orvane
import pytest

PACKAGE = Path(orvane.__file__).parent
COMPILED = [*PACKAGE.rglob("*.so"), Path(kybo.__file__), Path(dovra.__file__)]

CLIENT = """
from pathlib import Path

import kybo
import numpy as np
from orvane.bases import STATES, Instruction, ZentoRegistry, ZentoTask
from orvane.queues import PriorityQueue


def ended(state: str) -> bool:
    return state in (STATES.FINISHED, STATES.FAILED, STATES.CANCELED)


def plan(registry: ZentoRegistry, tid: int) -> list[Instruction]:
    task = ZentoTask(tid, {"experiment": "rabi", "qubit": "Q0"}, name="rabi", priority=2)
    frequency = registry.query("Q0.setting.frequency", flatten=False)
    waiting = PriorityQueue(maxsize=10)
    waiting.put(task)
    waiting.remove(tid=task.tid)
    return [Instruction(task.tid, step, {"frequency": frequency}, method="sweep") for step in range(3)]


registry = ZentoRegistry(Path("cfg") / "lab.ckpt", {"Q0": {"setting": {"frequency": 5.1e9}}})
text = kybo.dumps({"steps": len(plan(registry, 7)), "data": np.arange(3)}, indent=4)
again = kybo.loads(text.encode())
"""

# Each statement of the mistyped client, and the error mypy is to report on its line.
MISTYPED = [
    ('ZentoTask("7", {})', "arg-type"),
    ("ZentoTask(7, [])", "arg-type"),
    ('ZentoRegistry().query("Q0.setting", flatten="no")', "arg-type"),
    ("Instruction(1, 2)", "call-arg"),
    ("kybo.dumps({}, 4, 5)", "call-arg"),
    ("kybo.dump({})", "attr-defined"),
    ('dovra.find_matches_from_dict({}, 3)', "arg-type"),
    ('PriorityQueue(maxsize="big")', "arg-type"),
    ('AbstractFactory("home")', "abstract"),
    ("STATUS.STOPPED", "attr-defined"),
]
MISTYPED_HEAD = """\
import dovra
import kybo
from orvane.bases import Instruction, ZentoRegistry, ZentoTask
from orvane.factory import STATUS, AbstractFactory
from orvane.queues import PriorityQueue
"""


def stub_of(module):
    return module.with_name(module.name.split(".")[0] + ".pyi")


@pytest.fixture
def mypy(tmp_path):
    """Runs mypy on a client script; it finds the package where the tests import it from: the
    installed one through its py.typed marker, else the tree on PYTHONPATH. Returns the exit
    status and the (line, error code) pairs reported."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    root = PACKAGE.parent
    if root not in [Path(p) for p in site.getsitepackages()]:
        env["MYPYPATH"] = str(root)

    def check(source):
        script = tmp_path / "client.py"
        script.write_text(source)
        run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", script.name],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
        errors = re.findall(r"^client\.py:(\d+): error: .*\[([\w-]+)\]$", run.stdout, re.M)
        return run.returncode, {(int(line), code) for line, code in errors}, run.stdout

    return check


def test_each_compiled_module_has_its_stub_beside_it_in_a_typed_package():
    assert len(COMPILED) == 16
    assert [m.name for m in COMPILED if not stub_of(m).is_file()] == []
    assert (PACKAGE / "py.typed").is_file()


def test_stubs_pass_a_strict_check(tmp_path):
    for module in COMPILED:
        target = tmp_path / stub_of(module).relative_to(PACKAGE.parent)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(stub_of(module), target)
    for file in PACKAGE.rglob("*.py"):
        shutil.copy(file, tmp_path / file.relative_to(PACKAGE.parent))
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "-p", "orvane", "-p", "kybo", "-p", "dovra"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout


def test_a_typed_client_checks_clean(mypy):
    status, errors, report = mypy(CLIENT)
    assert (status, errors) == (0, set()), report


def test_a_mistyped_client_is_flagged_on_each_wrong_line(mypy):
    first = MISTYPED_HEAD.count("\n") + 1
    source = MISTYPED_HEAD + "\n".join(statement for statement, _ in MISTYPED) + "\n"
    status, errors, report = mypy(source)
    assert status == 1
    assert errors == {(first + i, code) for i, (_, code) in enumerate(MISTYPED)}, report
