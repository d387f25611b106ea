"""Experiments found by name: the built-in ones, a home's experiments/*.py and installed entry
points; broken or clashing plug-ins are reported without stopping the others. The user's
experiment is the README's example."""
import re
import sys
import textwrap
from pathlib import Path

import pytest

from zento.experiments import Catalog, Experiment


def readme_example():
    """The README's example experiment: a user's Hahn echo."""
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "class HahnEcho" in b]
    return block


ECHO_EXPERIMENT = readme_example()
BUILT_IN = ["rabi", "ramsey", "spectroscopy", "t1"]


@pytest.fixture
def home(tmp_path):
    (tmp_path / "experiments").mkdir()
    return tmp_path


def write(home, name, text):
    (home / "experiments" / name).write_text(textwrap.dedent(text))


def test_an_experiment_from_the_home_runs_like_a_built_in_one(home, registry, measure):
    write(home, "echo.py", ECHO_EXPERIMENT)
    catalog = Catalog.load(home)
    assert catalog.names() == ["echo", *BUILT_IN] and catalog.errors == []
    experiment = catalog.build({"experiment": "echo", "shots": 4000})
    fit = experiment.analyse(measure(experiment, registry))
    assert fit["T2echo"] == pytest.approx(21e-6, rel=0.1)   # the simulated chip dephases without slow noise
    assert list(experiment.updates(fit)) == ["Q0.setting.T2echo"]


def test_broken_and_clashing_plugins_are_reported_and_the_others_still_load(home):
    write(home, "echo.py", ECHO_EXPERIMENT)
    write(home, "broken.py", "import numpy as np\nraise RuntimeError('half written')\n")
    write(home, "clash.py", "from zento.experiments import Rabi\nclass MyRabi(Rabi):\n    pass\n")
    write(home, "_helpers.py", "raise RuntimeError('helpers are not loaded')\n")
    write(home, "helper_only.py", "from zento.experiments import Rabi\nSCALE = 2\n")
    catalog = Catalog.load(home)
    assert catalog.names() == ["echo", *BUILT_IN]
    assert catalog.errors == [
        f"{home / 'experiments' / 'broken.py'}: RuntimeError: half written",
        f"{home / 'experiments' / 'clash.py'}: ValueError: experiment name 'rabi' is taken by zento.experiments.rabi",
    ]


def test_an_installed_package_adds_experiments_through_its_entry_point(tmp_path, monkeypatch):
    site = tmp_path / "site"
    (site / "labplug-1.0.dist-info").mkdir(parents=True)
    (site / "labplug-1.0.dist-info" / "METADATA").write_text("Metadata-Version: 2.1\nName: labplug\nVersion: 1.0\n")
    (site / "labplug-1.0.dist-info" / "entry_points.txt").write_text(
        "[zento.experiments]\necho = labplug:HahnEcho\nbad = labplug:missing\n")
    (site / "labplug.py").write_text(ECHO_EXPERIMENT)
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.delitem(sys.modules, "labplug", raising=False)
    catalog = Catalog.load()
    assert "echo" in catalog.names() and issubclass(catalog.get("echo"), Experiment)
    assert catalog.errors == ["entry point bad: AttributeError: module 'labplug' has no attribute 'missing'"]
