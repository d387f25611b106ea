"""How a task's end reads to a client, and why its fit is not in the registry: the command line
exits 1 for each such reason."""
import pytest

from zento.client.outcome import Outcome

FIT = {"pi_amp": 0.46, "stderr": {"pi_amp": 0.001}}
PROPOSED = {"Q0.setting.pi_amp": 0.46}


@pytest.mark.parametrize("state, result, shortfall", [
    ("Finished", {"fit": FIT, "updates": PROPOSED, "proposed": PROPOSED, "summary": "pi_amp = 0.46"}, ""),
    ("Finished", {"fit": FIT, "proposed": PROPOSED, "update": False}, ""),
    ("Finished", {"fit": FIT, "proposed": PROPOSED, "held": "rabi: 5 points, fewer than the 11 an update needs"},
     "held back: rabi: 5 points, fewer than the 11 an update needs"),
    ("Finished", {"error": "rabi: no signal: contrast 0.1 ± 0.2"}, "no fit: rabi: no signal: contrast 0.1 ± 0.2"),
    ("Finished", {"fit": FIT, "updates": PROPOSED, "registry": "registry not saved: disk full"},
     "registry not saved: disk full"),
    ("Failed", {}, ""),   # a failed task is told by its state (exit 2)
])
def test_the_shortfall_says_why_a_fit_is_not_in_the_registry(state, result, shortfall):
    outcome = Outcome.of({"tid": 3, "state": state, "reason": "", "result": result})
    assert outcome.shortfall == shortfall
    assert outcome.stderr == ({"pi_amp": 0.001} if "fit" in result else {})
