"""The compiler: gates to a timed pulse program, and its refusal of malformed steps."""
import pytest

from zento.device.pulses import compile_step

SETTINGS = {"frequency": 5.1e9, "pi_amp": 0.4, "pi_duration": 40e-9, "readout_frequency": 7e9}
STEP = {"qubit": "Q0", "shots": 500, "seed": [7, 3], "settings": SETTINGS, "offset": -1e6,
        "ops": [{"op": "x90"}, {"op": "wait", "duration": 1e-6}, {"op": "x90", "phase": 1.5},
                {"op": "drive", "amplitude": -0.3, "duration": 2e-6}, {"op": "x180"}],
        "record": {"delay": 1e-6}}


def test_gates_become_back_to_back_pulses_on_one_carrier_then_the_readout():
    program = compile_step(STEP)
    carrier = 5.1e9 - 1e6
    assert program["pulses"] == [
        {"start": 0.0, "duration": 40e-9, "amplitude": 0.2, "frequency": carrier, "phase": 0.0},
        {"start": pytest.approx(1.04e-6), "duration": 40e-9, "amplitude": 0.2, "frequency": carrier, "phase": 1.5},
        {"start": pytest.approx(1.08e-6), "duration": 2e-6, "amplitude": -0.3, "frequency": carrier, "phase": 0.0},
        {"start": pytest.approx(3.08e-6), "duration": 40e-9, "amplitude": 0.4, "frequency": carrier, "phase": 0.0},
    ]
    assert program["readout"] == {"start": pytest.approx(3.12e-6), "frequency": 7e9}
    assert (program["qubit"], program["shots"], program["seed"]) == ("Q0", 500, [7, 3])
    assert program["record"] == {"delay": 1e-6, "frequency": carrier}


@pytest.mark.parametrize("change, message", [
    ({"qubit": "Q0.setting.frequency*2"}, "step qubit must be a name such as 'Q0'"),
    ({"shots": 0}, "step shots must be between 1 and 100000, got 0"),
    ({"shots": 10**7}, "step shots must be between 1 and 100000"),
    ({"seed": 5}, "step seed must be a list of 1 to 4 integers"),
    ({"seed": [-1]}, "step seed must be between 0 and"),
    ({"settings": {"frequency": 5e9}}, "step settings lack ['pi_amp', 'pi_duration', 'readout_frequency']"),
    ({"settings": {**SETTINGS, "pi_amp": 1.5}}, "settings.pi_amp must be between 0 and 1, got 1.5"),
    ({"settings": {**SETTINGS, "frequency": float("nan")}}, "settings.frequency must be a finite number"),
    ({"offset": 2e9}, "step offset must be between -1e+09 and 1e+09"),
    ({"ops": [{"op": "y90"}]}, "ops[0]: unknown gate 'y90'; known: ['drive', 'wait', 'x180', 'x90']"),
    ({"ops": [{"op": "x90", "amplitude": 1}]}, "ops[0]: gate 'x90': unknown key(s) ['amplitude']; known: ['op', 'phase']"),
    ({"ops": [{"op": "wait", "duration": 1e-6}, {"op": "drive", "amplitude": 1.2, "duration": 1e-6}]},
     "ops[1].amplitude must be between -1 and 1, got 1.2"),
    ({"ops": [{"op": "wait", "duration": -1e-6}]}, "ops[0].duration must be between 0 and 0.01"),
    ({"ops": [{"op": "wait", "duration": 6e-3}] * 2}, "the program runs longer than 0.01 s at ops[1]"),
    ({"ops": [{"op": "x90"}] * 1001}, "step ops must be a list of at most 1000 gates"),
    ({"ops": ["x90"]}, "ops[0] must be a dict"),
    ({"record": {"raw": 1.0}}, "step record key 'raw' must be an identifier other than"),
    ({"record": {"delay": "long"}}, "record.delay must be a finite number"),
])
def test_a_malformed_step_is_refused_naming_what_is_wrong(change, message):
    with pytest.raises(ValueError) as caught:
        compile_step({**STEP, **change})
    assert message in str(caught.value)
