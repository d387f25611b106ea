"""The package is made of compiled modules at their import paths, with re-exports only."""
import ctypes
import importlib
import pathlib

import pytest

MODULES = [
    "orvane.queues", "orvane.scheduler", "orvane.service", "orvane.executor",
    "orvane.pipeline", "orvane.thread", "orvane.recorder", "orvane.factory",
    "orvane.bases.objcore", "orvane.bases.taskdef", "orvane.bases.instrdef",
    "orvane.bases.utility", "orvane.bases.paramtree", "orvane.bases.ledger",
    "kybo", "dovra",
]


@pytest.mark.parametrize("name", MODULES)
def test_each_module_is_a_shared_object_with_its_entry_point(name):
    module = importlib.import_module(name)
    path = pathlib.Path(module.__file__)
    assert path.suffix == ".so"
    library = ctypes.CDLL(str(path))
    assert hasattr(library, "PyInit_" + name.rsplit(".", 1)[-1])


def test_package_holds_no_python_but_reexports():
    import orvane

    root = pathlib.Path(orvane.__file__).parent
    python_files = {p.relative_to(root).as_posix() for p in root.rglob("*.py")}
    assert python_files <= {"__init__.py", "bases/__init__.py"}


def test_bases_reexports_the_public_names_of_its_modules():
    import orvane.bases as bases

    for name in ["objcore", "taskdef", "instrdef", "utility", "paramtree", "ledger"]:
        module = importlib.import_module("orvane.bases." + name)
        public = [n for n in dir(module) if not n.startswith("_")]
        for attribute in public:
            assert getattr(bases, attribute) is getattr(module, attribute), (name, attribute)
