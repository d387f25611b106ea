"""The simulated transmon's physics against closed forms, and its seeded, noisy readout."""
import math

import numpy as np
import pytest

from zento.device.chip import Chip
from zento.device.pulses import compile_step

COHERENT = {"device": {"qubits": {"Q0": {"T1": 1.0, "T2star": 1.0}}}}     # decay out of the way
SHORT_PULSES = {"device": {"qubits": {"Q0": {"pulse_duration": 1e-9}}}}   # nearly instant gates


def part(chip, qubit, ops, offset=0.0, readout_offset=0.0):
    """A qubit's part of a step, with its true settings."""
    truth = chip.qubit(qubit)
    settings = {"frequency": truth.frequency, "pi_amp": truth.pi_amp, "pi_duration": truth.pulse_duration,
                "readout_frequency": truth.readout_frequency + readout_offset}
    return {"qubit": qubit, "settings": settings, "offset": offset, "ops": ops}


def program(chip, ops, offset=0.0, shots=1, seed=(0,), readout_offset=0.0, qubit="Q0"):
    return compile_step({"shots": shots, "seed": list(seed),
                         "qubits": [part(chip, qubit, ops, offset, readout_offset)]})


def population(chip, ops, offset=0.0):
    compiled = program(chip, ops, offset)
    return chip.qubit("Q0").population(compiled["qubits"][0]["pulses"], compiled["readout"])


@pytest.mark.parametrize("amplitude", [0.005, 0.02, 0.1])
def test_a_saturating_drive_traces_the_power_broadened_lorentzian_of_the_bloch_equations(amplitude):
    chip = Chip()
    q = chip.qubit("Q0")
    drive = 2 * math.pi * q.rabi_rate(amplitude)
    saturation = drive**2 * q.T1 * q.T2star
    width = math.sqrt(1 + saturation) / (math.pi * q.T2star)          # full width at half maximum, Hz
    for offset in np.array([-3, -1, -0.5, 0, 0.25, 0.5, 2]) * width:
        expected = 0.5 * saturation / (1 + saturation + (2 * math.pi * offset * q.T2star) ** 2)
        got = population(chip, [{"op": "drive", "amplitude": amplitude, "duration": 2e-3}], offset)
        assert got == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("detuning", [0.0, 3e6, 10e6])
def test_a_detuned_drive_oscillates_at_the_generalised_rabi_frequency(detuning):
    chip = Chip(COHERENT)
    rabi = chip.qubit("Q0").rabi_rate(0.3)
    general = math.hypot(rabi, detuning)
    for duration in np.linspace(0, 300e-9, 13):
        expected = (rabi / general) ** 2 * math.sin(math.pi * general * duration) ** 2
        got = population(chip, [{"op": "drive", "amplitude": 0.3, "duration": duration}], -detuning)
        assert got == pytest.approx(expected, abs=1e-6)


def test_pi_and_half_pi_pulses_of_the_true_amplitude_reach_the_poles_and_the_equator():
    chip = Chip(COHERENT)
    assert population(chip, [{"op": "x180"}]) == pytest.approx(1.0, abs=1e-6)
    assert population(chip, [{"op": "x90"}]) == pytest.approx(0.5, abs=1e-6)
    assert population(chip, [{"op": "x90"}, {"op": "x90", "phase": math.pi}]) == pytest.approx(0.0, abs=1e-6)


def test_ramsey_fringes_beat_at_the_detuning_and_decay_with_t2star():
    chip = Chip(SHORT_PULSES)
    q = chip.qubit("Q0")
    for delay in np.linspace(0, 60e-6, 37):
        ops = [{"op": "x90"}, {"op": "wait", "duration": delay}, {"op": "x90"}]
        between = delay + q.pulse_duration  # from the middle of one pulse to the middle of the next
        expected = 0.5 + 0.5 * math.exp(-delay / q.T2star) * math.cos(2 * math.pi * 0.7e6 * between)
        assert population(chip, ops, -0.7e6) == pytest.approx(expected, abs=1e-3)


def test_after_a_pi_pulse_the_population_decays_with_t1_until_the_readout():
    chip = Chip(SHORT_PULSES)
    T1 = chip.qubit("Q0").T1
    for delay in np.linspace(0, 200e-6, 9):
        got = population(chip, [{"op": "x180"}, {"op": "wait", "duration": delay}])
        assert got == pytest.approx(math.exp(-delay / T1), abs=1e-4)


def test_readout_is_binomial_with_the_assignment_fidelities_and_fades_off_the_resonator():
    chip = Chip()
    q = chip.qubit("Q0")
    shots = 100
    counts = np.array([chip.measure(program(chip, [], shots=shots, seed=(s,)))["counts"] for s in range(2000)])
    false_one = 1 - q.fidelity0
    assert counts.mean() == pytest.approx(shots * false_one, rel=0.05)
    assert counts.var() == pytest.approx(shots * false_one * (1 - false_one), rel=0.1)

    excited = chip.measure(program(chip, [{"op": "x180"}], shots=100_000))
    assert excited["population"] == pytest.approx(q.fidelity1, abs=0.005)
    blind = chip.measure(program(chip, [{"op": "x180"}], shots=100_000, readout_offset=20 * q.readout_linewidth))
    assert blind["population"] == pytest.approx(0.5, abs=0.01)


def test_noise_is_seeded_by_the_chip_the_qubit_and_the_step():
    def counts(config, seed, qubit="Q0"):
        chip = Chip(config)
        return chip.measure(program(chip, [{"op": "x90"}], shots=10_000, seed=seed, qubit=qubit))["counts"]

    assert counts(None, (3, 1)) == counts(None, (3, 1))
    others = {counts(None, (3, 2)), counts(None, (4, 1)), counts({"device": {"seed": 9}}, (3, 1)),
              counts(None, (3, 1), "Q1")}
    assert counts(None, (3, 1)) not in others


@pytest.mark.parametrize("device, message", [
    ({"qbits": {}}, "device: unknown key(s) ['qbits']"),
    ({"qubits": {}}, "device qubits must be a non-empty table"),
    ({"qubits": {"Q0": {"T3": 1e-6}}}, "device qubit Q0: unknown parameter(s) ['T3']"),
    ({"qubits": {"Q0": {"T1": -1e-6}}}, "device qubit Q0 T1 must be between 0 and 1, got -1e-06"),
    ({"qubits": {"Q0": {"frequency": "5 GHz"}}}, "device qubit Q0 frequency must be a finite number"),
    ({"qubits": {"Q0": {"T1": 10e-6, "T2star": 30e-6}}}, "T2star 3e-05 s cannot exceed 2*T1"),
    ({"qubits": {"Q0": {"fidelity0": 0.5, "fidelity1": 0.5}}}, "fidelity0 + fidelity1 must exceed 1"),
    ({"seed": -1}, "device seed must be between 0 and"),
])
def test_a_wrong_device_configuration_is_refused_by_name(device, message):
    with pytest.raises(ValueError) as caught:
        Chip({"device": device})
    assert message in str(caught.value)


def test_a_program_for_a_missing_qubit_names_the_chips_qubits():
    chip = Chip()
    compiled = program(chip, [])
    with pytest.raises(ValueError, match=r"no qubit 'Q7' on the device; it has \['Q0', 'Q1'\]"):
        chip.measure({**compiled, "qubits": [{**compiled["qubits"][0], "qubit": "Q7"}]})


def test_qubits_measured_together_give_each_its_own_data_along_a_trailing_axis():
    chip = Chip()
    ops = {"Q0": [{"op": "x180"}, {"op": "wait", "duration": 20e-6}], "Q1": [{"op": "x90"}]}
    alone = {qubit: compile_step({"shots": 5000, "seed": [4, 2], "record": {"delay": 1.0},
                                  "qubits": [part(chip, qubit, gates)]}) for qubit, gates in ops.items()}
    together = compile_step({"shots": 5000, "seed": [4, 2], "record": {"delay": 1.0}, "stack": True,
                             "qubits": [part(chip, qubit, gates) for qubit, gates in ops.items()]})
    data = chip.measure(together)
    assert {key: value.shape for key, value in data.items()} == dict.fromkeys(
        ["counts", "population", "frequency", "delay"], (2,))
    for index, qubit in enumerate(ops):  # right-aligned gates read out at once: as each alone
        single = chip.measure(alone[qubit])
        assert all(single[key] == data[key][index] for key in data) and np.ndim(single["counts"]) == 0
