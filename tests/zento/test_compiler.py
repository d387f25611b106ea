"""The compiler: gates to a timed pulse program, qubits played together and read out at once, and
its refusal of malformed steps."""
import pytest

from zento.device.pulses import compile_step

SETTINGS = {"frequency": 5.1e9, "pi_amp": 0.4, "pi_duration": 40e-9, "readout_frequency": 7e9}
Q0 = {"qubit": "Q0", "settings": SETTINGS, "offset": -1e6,
      "ops": [{"op": "x90"}, {"op": "wait", "duration": 1e-6}, {"op": "x90", "phase": 1.5},
              {"op": "drive", "amplitude": -0.3, "duration": 2e-6}, {"op": "x180"}]}
STEP = {"shots": 500, "seed": [7, 3], "task": 7, "record": {"delay": 1e-6}, "qubits": [Q0]}


def test_gates_become_back_to_back_pulses_on_one_carrier_then_the_readout():
    program = compile_step(STEP)
    carrier = 5.1e9 - 1e6
    (channel,) = program["qubits"]
    assert channel["pulses"] == [
        {"start": 0.0, "duration": 40e-9, "amplitude": 0.2, "frequency": carrier, "phase": 0.0},
        {"start": pytest.approx(1.04e-6), "duration": 40e-9, "amplitude": 0.2, "frequency": carrier, "phase": 1.5},
        {"start": pytest.approx(1.08e-6), "duration": 2e-6, "amplitude": -0.3, "frequency": carrier, "phase": 0.0},
        {"start": pytest.approx(3.08e-6), "duration": 40e-9, "amplitude": 0.4, "frequency": carrier, "phase": 0.0},
    ]
    assert (channel["qubit"], channel["carrier"], channel["readout_frequency"]) == ("Q0", carrier, 7e9)
    assert program["readout"] == pytest.approx(3.12e-6)
    assert (program["shots"], program["seed"], program["task"], program["stack"]) == (500, [7, 3], 7, False)
    assert program["record"] == {"delay": 1e-6}


def test_qubits_played_together_end_their_gates_at_the_common_readout():
    short = {"qubit": "Q1", "settings": {**SETTINGS, "frequency": 5.3e9}, "offset": 0.0, "ops": [{"op": "x180"}]}
    program = compile_step({**STEP, "stack": True, "qubits": [Q0, short]})
    first, second = program["qubits"]
    assert program["readout"] == pytest.approx(3.12e-6) and first == compile_step(STEP)["qubits"][0]
    assert second["pulses"] == [{"start": pytest.approx(3.08e-6), "duration": 40e-9, "amplitude": 0.4,
                                 "frequency": 5.3e9, "phase": 0.0}]


@pytest.mark.parametrize("change, message", [
    ({"shots": 0}, "step shots must be between 1 and 100000, got 0"),
    ({"shots": 10**7}, "step shots must be between 1 and 100000"),
    ({"seed": 5}, "step seed must be a list of 1 to 4 integers"),
    ({"seed": [-1]}, "step seed must be between 0 and"),
    ({"qubits": []}, "step qubits must be a list of 1 to 32 qubits"),
    ({"qubits": [Q0, Q0], "stack": True}, "step qubits must differ, got ['Q0', 'Q0']"),
    ({"qubits": [Q0, {**Q0, "qubit": "Q1"}]}, "step stack must be true or false, and true for several qubits"),
    ({"stack": "yes"}, "step stack must be true or false"),
    ({"qubits": [{**Q0, "qubit": "Q0.setting.frequency*2"}]}, "qubits[0].qubit must be a name such as 'Q0'"),
    ({"qubits": [{**Q0, "settings": {"frequency": 5e9}}]},
     "qubits[0].settings lack ['pi_amp', 'pi_duration', 'readout_frequency']"),
    ({"qubits": [{**Q0, "settings": {**SETTINGS, "pi_amp": 1.5}}]}, "qubits[0].settings.pi_amp must be between 0 and 1, got 1.5"),
    ({"qubits": [{**Q0, "settings": {**SETTINGS, "frequency": float("nan")}}]},
     "qubits[0].settings.frequency must be a finite number"),
    ({"qubits": [{**Q0, "offset": 2e9}]}, "qubits[0].offset must be between -1e+09 and 1e+09"),
    ({"qubits": [{**Q0, "ops": [{"op": "y90"}]}]},
     "qubits[0].ops[0]: unknown gate 'y90'; known: ['drive', 'wait', 'x180', 'x90']"),
    ({"qubits": [{**Q0, "ops": [{"op": "x90", "amplitude": 1}]}]},
     "qubits[0].ops[0]: gate 'x90': unknown key(s) ['amplitude']; known: ['op', 'phase']"),
    ({"qubits": [{**Q0, "ops": [{"op": "wait", "duration": 1e-6}, {"op": "drive", "amplitude": 1.2, "duration": 1e-6}]}]},
     "qubits[0].ops[1].amplitude must be between -1 and 1, got 1.2"),
    ({"qubits": [{**Q0, "ops": [{"op": "wait", "duration": -1e-6}]}]}, "qubits[0].ops[0].duration must be between 0 and 0.01"),
    ({"qubits": [{**Q0, "ops": [{"op": "wait", "duration": 6e-3}] * 2}]},
     "qubits[0]: the program runs longer than 0.01 s at ops[1]"),
    ({"qubits": [{**Q0, "ops": [{"op": "x90"}] * 1001}]}, "qubits[0].ops must be a list of at most 1000 gates"),
    ({"qubits": [{**Q0, "ops": ["x90"]}]}, "qubits[0].ops[0] must be a dict"),
    ({"record": {"raw": 1.0}}, "step record key 'raw' must be an identifier other than"),
    ({"record": {"delay": "long"}}, "record.delay must be a finite number"),
])
def test_a_malformed_step_is_refused_naming_what_is_wrong(change, message):
    with pytest.raises(ValueError) as caught:
        compile_step({**STEP, **change})
    assert message in str(caught.value)
