"""Task parameters checked against each experiment's schema, and the steps made from them and the
registry."""
import numpy as np
import pytest

from zento.experiments import Catalog, Rabi, Ramsey, Spectroscopy


@pytest.mark.parametrize("kind, params, message", [
    (Rabi, {"shot": 10}, "rabi: unknown parameter(s) ['shot']; known: ['amplitudes', 'qubit', 'seed', 'shots']; "
                         "did you mean 'shots'?"),
    (Rabi, {"shots": 0}, "rabi: parameter 'shots' must be between 1 and 100000, got 0"),
    (Rabi, {"shots": True}, "rabi: parameter 'shots' must be an integer, got True"),
    (Rabi, {"shots": "1000"}, "rabi: parameter 'shots' must be an integer, got '1000'"),
    (Rabi, {"seed": -1}, "rabi: parameter 'seed' must be between 0 and"),
    (Rabi, {"qubit": "Q*"}, "rabi: parameter 'qubit' must be a name such as 'Q0', got 'Q*'"),
    (Rabi, {"qubit": "Q0.setting.pi_amp+1"}, "rabi: parameter 'qubit' must be a name"),
    (Rabi, {"qubit": []}, "rabi: parameter 'qubit' must list 1 to 32 qubits, got 0"),
    (Rabi, {"qubit": ["Q0", "Q0"]}, "rabi: parameter 'qubit' names a qubit twice: ['Q0', 'Q0']"),
    (Rabi, {"qubit": ["Q0", "Q*"]}, "rabi: parameter 'qubit[1]' must be a name such as 'Q0', got 'Q*'"),
    (Rabi, {"amplitudes": {"points": 0}}, "rabi: parameter 'amplitudes.points' must be between 5 and 10000, got 0"),
    (Rabi, {"amplitudes": {"points": 10**6}}, "rabi: parameter 'amplitudes.points' must be between 5 and 10000"),
    (Rabi, {"amplitudes": {"points": 20.5}}, "rabi: parameter 'amplitudes.points' must be an integer, got 20.5"),
    (Rabi, {"amplitudes": {"stop": 1.5}}, "rabi: parameter 'amplitudes.stop' must be between -1 and 1, got 1.5"),
    (Rabi, {"amplitudes": {"start": float("nan")}}, "rabi: parameter 'amplitudes.start' must be a finite number"),
    (Rabi, {"amplitudes": {"start": 1.0}}, "rabi: parameter 'amplitudes' must span a range: start and stop are both 1"),
    (Rabi, {"amplitudes": {"step": 0.1}}, "rabi: parameter 'amplitudes': unknown key(s) ['step']; known: ['points', 'start', 'stop']"),
    (Rabi, {"amplitudes": [0, 1, 41]}, "rabi: parameter 'amplitudes' must be a dict of start, stop and points"),
    (Rabi, ["amplitudes"], "rabi: parameters must be a dict, got list"),
    (Spectroscopy, {"offsets": {"start": -1e9}}, "spectroscopy: parameter 'offsets.start' must be between -5e+08 and 5e+08"),
    (Spectroscopy, {"amplitude": 0}, "spectroscopy: parameter 'amplitude' must be between 0.0001 and 1, got 0"),
    (Spectroscopy, {"duration": 1.0}, "spectroscopy: parameter 'duration' must be between 1e-06 and 0.01, got 1.0"),
    (Ramsey, {"delays": {"start": -1e-6}}, "ramsey: parameter 'delays.start' must be between 0 and 0.005"),
    (Ramsey, {"detuning": 0}, "ramsey: parameter 'detuning' must be between 1000 and 5e+07, got 0"),
    (Ramsey, {"detuning": 5e6}, "ramsey: parameter 'delays' samples every 2e-07 s, too coarse for parameter "
                                "'detuning' 5e+06 Hz: at most 5e-08 s"),
])
def test_bad_parameters_are_refused_naming_the_parameter(kind, params, message):
    with pytest.raises(ValueError) as caught:
        kind(params)
    assert str(caught.value).startswith(message)


def test_parameters_are_completed_with_defaults_and_a_partial_sweep_keeps_the_rest():
    rabi = Rabi({"amplitudes": {"points": 21.0}, "shots": 200})
    assert rabi.params == {"qubit": "Q0", "shots": 200, "seed": None,
                           "amplitudes": {"start": 0.0, "stop": 1.0, "points": 21}}
    np.testing.assert_allclose(rabi.axes()["amplitude"], np.linspace(0, 1, 21))
    assert Rabi.schema()["amplitudes"] == {"kind": "sweep", "default": {"start": 0.0, "stop": 1.0, "points": 41},
                                           "low": -1.0, "high": 1.0, "points": [5, 10000], "unit": "",
                                           "doc": "drive amplitudes (full scale 1) of a pi_duration pulse"}


def test_a_body_names_its_experiment_and_an_unknown_one_lists_the_known():
    catalog = Catalog.load()
    assert type(catalog.build({"experiment": "ramsey", "detuning": 1e6})) is Ramsey
    for body in [{"experiment": "t2"}, {"shots": 5}, {"experiment": ["rabi"]}]:
        with pytest.raises(ValueError, match=r"^unknown experiment .*; known: rabi, ramsey, spectroscopy, t1$"):
            catalog.build(body)
    with pytest.raises(ValueError, match=r"^unknown experiment 'rabbi'; known: .*; did you mean 'rabi'\?$"):
        catalog.build({"experiment": "rabbi"})


def test_steps_carry_the_registry_settings_the_sweep_and_the_seed(registry):
    registry.update("Q0.setting.pi_amp", 0.42)
    steps = Ramsey({"delays": {"stop": 2e-6, "points": 5}, "shots": 300}).steps(registry, seed=12)
    settings = {key: registry.query(f"Q0.setting.{key}")
                for key in ("frequency", "pi_amp", "pi_duration", "readout_frequency")}
    # each delay driven below the qubit's setting, then above it
    assert [step["record"] for step in steps] == [{"delay": d, "side": side} for d in [0.0, 0.5e-6, 1e-6, 1.5e-6, 2e-6]
                                                  for side in (-1.0, 1.0)]
    assert [step["seed"] for step in steps] == [[12, i] for i in range(10)]
    assert all(step["shots"] == 300 and step["stack"] is False for step in steps)
    assert [[one["offset"] for one in step["qubits"]] for step in steps[:2]] == [[-0.5e6], [0.5e6]]
    assert all([one["qubit"] for one in step["qubits"]] == ["Q0"] and step["qubits"][0]["settings"] == settings
               for step in steps)
    assert steps[2]["qubits"][0]["ops"] == [{"op": "x90"}, {"op": "wait", "duration": 0.5e-6}, {"op": "x90"}]
    assert Rabi({"seed": 4}).steps(registry, seed=12)[2]["seed"] == [4, 2]


def test_a_list_of_qubits_plays_each_step_on_every_one_with_its_own_settings(registry):
    registry.update("Q1.setting.pi_amp", 0.55)
    steps = Rabi({"qubit": ["Q1", "Q0"], "amplitudes": {"points": 5}}).steps(registry, seed=3)
    assert all(step["stack"] is True for step in steps)
    assert [[part["qubit"] for part in step["qubits"]] for step in steps] == [["Q1", "Q0"]] * 5
    assert [part["settings"]["pi_amp"] for part in steps[0]["qubits"]] == [0.55, registry.query("Q0.setting.pi_amp")]


@pytest.mark.parametrize("qubit, value, message", [
    ("Q0", "0.5", "Q0.setting.pi_amp must be a finite number, got '0.5'"),
    ("Q0", 3.0, "Q0.setting.pi_amp must be between 0 and 1, got 3.0"),
    ("Q0", None, "Q0.setting.pi_amp must be a finite number"),
    ("Q9", 0.5, "qubit 'Q9' is not in the registry"),
])
def test_settings_a_client_spoiled_stop_the_steps_naming_the_path(registry, qubit, value, message):
    if value is None:
        registry.delete("Q0.setting.pi_amp")
    else:
        registry.update("Q0.setting.pi_amp", value)
    with pytest.raises(ValueError) as caught:
        Rabi({"qubit": qubit}).steps(registry, seed=1)
    assert message in str(caught.value)
