"""The README's recipes for extending zento, run as written through the real `zento serve`: an
experiment from the home's experiments/ and from a package's entry point, an instrument's stage
service, a command-line subcommand and a remote command with its level."""
import io
import json
import os
import re
import tomllib
from pathlib import Path

import orvane
import pytest

from serving import ADMIN_PASSWORD
from zento import Client
from zento.client.cli import main
from zento.server.commands import DECLARED, READ

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def block(language, containing):
    """The README's one code block in `language` that contains the text."""
    (found,) = [b for b in re.findall(rf"```{language}\n(.*?)```", README, re.S) if containing in b]
    return found


def run_echo(served):
    with Client("127.0.0.1", served.port, "admin", ADMIN_PASSWORD) as client:
        outcome = client.submit("echo", qubit="Q0", shots=2000, progress=io.StringIO())
        assert outcome.ok and client.registry["Q0.setting.T2echo"] == pytest.approx(21e-6, rel=0.15)
        return client.data(outcome.tid)


def test_an_experiment_dropped_into_the_home_runs_on_the_server(serve, tmp_path):
    experiments = tmp_path / "lab" / "experiments"
    experiments.mkdir(parents=True)
    (experiments / "echo.py").write_text(block("python", "class HahnEcho"))
    run_echo(serve("lab"))


def test_a_package_adds_an_experiment_by_entry_point_and_its_instrument_as_the_last_stage(serve, tmp_path):
    site = tmp_path / "site"
    (site / "mylab").mkdir(parents=True)
    (site / "mylab" / "__init__.py").write_text("")
    (site / "mylab" / "echo.py").write_text(block("python", "class HahnEcho"))
    (site / "mylab" / "instrument.py").write_text(block("python", "class Instrument(Service)"))
    points = tomllib.loads(block("toml", "zento.experiments"))["project"]["entry-points"]
    info = site / "mylab-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: mylab\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("".join(
        f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in named.items())
        for group, named in points.items()))
    config = tmp_path / "lab.toml"
    config.write_text(block("toml", "mylab.instrument:Instrument"))
    package_root = os.path.dirname(os.path.dirname(orvane.__file__))
    served = serve("lab", "--config", str(config), env={"PYTHONPATH": f"{site}{os.pathsep}{package_root}"})
    data = run_echo(served)
    assert len(data["played"]) == len(data["delay"]) == 41
    assert data["played"].min() > 0  # the pulses play before every readout


def test_the_subcommand_recipe_is_zento_whoami(lab, tmp_path, monkeypatch, capsys):
    assert block("python", "def whoami(client, args)") == (ROOT / "python/zento/client/commands/whoami.py").read_text()
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    monkeypatch.setenv("ZENTO_PORT", str(lab.port))
    monkeypatch.setenv("ZENTO_USER", "admin")
    monkeypatch.setenv("ZENTO_PASSWORD", ADMIN_PASSWORD)
    assert main(["whoami"]) == 0 and capsys.readouterr().out == "admin on system lab, role admin (rw)\n"
    assert main(["whoami", "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == {"user": "admin", "system": "lab", "role": "admin", "rights": "rw"}


def test_the_remote_command_recipe_is_whoami_at_its_declared_level(lab):
    assert block("python", "def whoami(self)") in (ROOT / "python/zento/server/program.py").read_text()
    assert block("python", 'Command("whoami"').strip() in (ROOT / "python/zento/server/commands.py").read_text()
    assert DECLARED["whoami"].level == READ
    admin = lab.connect()
    admin.adduser("gwen", "lab3", "pw-g", role="guest")
    assert lab.connect("gwen", "pw-g").whoami() == {"user": "gwen", "system": "lab3", "role": "guest", "rights": "r"}
    with pytest.raises(PermissionError, match="Please login first!"):
        lab.connect(user=None).whoami()
