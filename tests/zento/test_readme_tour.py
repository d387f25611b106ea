"""The README's five-minute tour, run on a fresh home with the real `zento` and `zento serve`: its
task numbers start at 1 and follow the tour's submissions, and the answers that do not depend on
the simulated noise or the clock read as the README shows them."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from serving import ADMIN_PASSWORD, environment

README = (Path(__file__).parents[2] / "README.md").read_text()
TOUR = README[README.index("## A five-minute tour"):README.index("For a quick edit-compile-test loop")]


def shown(command):
    """What the tour shows after `$ <command>`, up to the next prompt or the block's end."""
    found = re.search(rf"^\$ {re.escape(command)}(?:; echo exit \$\?)?\n(.*?)(?=^\$ |^```)", TOUR, re.M | re.S)
    assert found, f"the tour has no `{command}`"
    return found.group(1)


@pytest.fixture(scope="module")
def tour(zento_program, tmp_path_factory, lab):
    """Runs the tour's subcommands against a fresh server; (command -> (stdout, stderr, exit code))."""
    env = {**environment(zento_program, password=None), "XDG_CONFIG_HOME": str(tmp_path_factory.mktemp("xdg")),
           "ZENTO_PORT": str(lab.port), "ZENTO_USER": "admin", "ZENTO_PASSWORD": ADMIN_PASSWORD}
    done = {}
    for command in ["zento submit spectroscopy --wait", "zento experiments rabi",
                    "zento submit rabi amplitudes.points=21 --wait", "zento submit ramsey wait=0.04", "zento watch",
                    "zento history Q0.setting.frequency", "zento diff 1 3", "zento submit rabi shot=500"]:
        run = subprocess.run(command.split(), env=env, capture_output=True, text=True, timeout=300,
                             cwd=os.fspath(tmp_path_factory.mktemp("cwd")))
        done[command] = run.stdout, run.stderr, run.returncode
    return done


def test_the_tour_s_tasks_are_numbered_from_1_as_it_shows(tour):
    assert tour["zento submit spectroscopy --wait"][0].startswith("Task[1] Finished: f = ")
    assert shown("zento submit spectroscopy --wait").splitlines()[1].startswith("Task[1] Finished: f = ")
    assert tour["zento submit rabi amplitudes.points=21 --wait"][0].startswith("Task[2] Finished: pi_amp = ")
    assert tour["zento submit ramsey wait=0.04"][0] == shown("zento submit ramsey wait=0.04") == "submitted task 3\n"
    assert tour["zento watch"][0].startswith("Task[3] Finished: T2* = ")
    # each commit's author and what made it (hashes and times differ from run to run)
    made = [line.split()[3:5] for line in tour["zento history Q0.setting.frequency"][0].splitlines()[1:]]
    assert made == [line.split()[3:5] for line in shown("zento history Q0.setting.frequency").splitlines()[1:]]
    assert tour["zento diff 1 3"][0].split()[:3] == shown("zento diff 1 3").split()[:3] == ["PATH", "Task[1]", "Task[3]"]


def test_the_tour_s_answers_read_as_it_shows(tour):
    assert tour["zento experiments rabi"][0] == shown("zento experiments rabi").split("$ zento submit")[0]
    out, err, code = tour["zento submit rabi shot=500"]
    assert code == 2 and err + "exit 2\n" == shown("zento submit rabi shot=500")
