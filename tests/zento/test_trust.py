"""A fit writes the registry only when its experiment trusts it, by the limits it declares: enough
points and shots, a reduced chi-square against the shot noise in its band, each written value's
error neither too large nor implausibly small, the values inside the sweep. Ramsey tells the
qubit's side of its drive from two detunings."""
import pytest

from zento.device.chip import Chip
from zento.experiments import FitError, Rabi, Ramsey, Spectroscopy
from zento.experiments.trust import Trust

TRUTH = Chip().qubit("Q0")


@pytest.mark.parametrize("kind, params, frequency_error, held", [
    (Rabi, {"amplitudes": {"points": 5}}, 0.0, "rabi: 5 points, fewer than the 11 an update needs"),
    (Rabi, {"shots": 20}, 0.0, "rabi: 20 shots per point, fewer than the 100"),
    (Rabi, {"amplitudes": {"stop": 0.2}}, 0.0, "rabi: pi_amp = "),                # beyond the sweep
    (Spectroscopy, {}, 12e6, "spectroscopy: centre = "),                           # at the sweep's edge
    (Ramsey, {"delays": {"stop": 6e-6, "points": 31}, "shots": 200}, 0.0, "ramsey: T2star: standard error"),
])
def test_an_untrusted_fit_is_held_back_with_its_reason(registry, measure, kind, params, frequency_error, held):
    registry.update("Q0.setting.frequency", TRUTH.frequency + frequency_error)
    registry.update("Q0.setting.pi_amp", TRUTH.pi_amp)
    experiment = kind(params)
    fit = experiment.analyse(measure(experiment, registry))
    assert experiment.held(fit).startswith(held)


def test_no_fit_of_five_points_of_one_shot_is_trusted(registry, measure):
    """Such fits sometimes pass through the five points exactly, with a standard error of 1e-11."""
    rabi, fitted = Rabi({"amplitudes": {"points": 5}, "shots": 1}), 0
    for seed in range(30):
        try:
            fit = rabi.analyse(measure(rabi, registry, seed=seed))
        except FitError:
            continue
        fitted += 1
        assert rabi.held(fit) == "rabi: 5 points, fewer than the 11 an update needs"
    assert fitted > 0


@pytest.mark.parametrize("kind, params", [(Rabi, {}), (Rabi, {"amplitudes": {"points": 11}, "shots": 100}),
                                          (Spectroscopy, {}), (Ramsey, {"delays": {"stop": 40e-6, "points": 161}})])
def test_fits_of_sound_data_are_trusted_for_any_noise(registry, measure, kind, params):
    registry.update("Q0.setting.frequency", TRUTH.frequency + 40e3)
    registry.update("Q0.setting.pi_amp", TRUTH.pi_amp)
    for seed in range(3):
        experiment = kind(params)
        fit = experiment.analyse(measure(experiment, registry, seed=seed))
        assert experiment.held(fit) is None, seed
        assert 0.1 < fit["chi2"] < 2.5


@pytest.mark.parametrize("errors, chi2, why", [
    ({"pi_amp": (2.3e-11, 0.25, "pi_amp")}, 1.0, "pi_amp: standard error 2.3e-11 is 9.2e-11 of pi_amp, below 1e-06: implausibly small"),
    ({"pi_amp": (0.05, 0.25, "pi_amp")}, 1.0, "pi_amp: standard error 0.05 is 0.2 of pi_amp, above 0.05"),
    ({"pi_amp": (0.001, 0.25, "pi_amp")}, 0.01, "reduced chi-square 0.01 outside [0.1, 5]: the fit follows the noise"),
    ({"pi_amp": (0.001, 0.25, "pi_amp")}, 30.0, "reduced chi-square 30 outside [0.1, 5]: the model does not describe the data"),
])
def test_the_verdict_names_the_limit_a_fit_misses(errors, chi2, why):
    assert Trust().verdict(41, 1000, chi2, errors, {}) == why
    assert Trust().verdict(41, 1000, 1.0, {}, {"pi_amp": (1.2, 0.025, 0.975)}) == \
        "pi_amp = 1.2 lies outside the swept range [0.025, 0.975]"
    assert Trust().verdict(41, 1000, 1.0, {"pi_amp": (0.001, 0.25, "pi_amp")}, {}) is None


def test_ramsey_tells_the_side_a_single_detuning_could_not(registry, measure):
    """A new system's frequency guess lies 1.8 MHz above the truth, beyond the detuning: a drive
    below it alone would take the qubit for 2.6 MHz too high."""
    registry.update("Q0.setting.pi_amp", TRUTH.pi_amp)
    guess = registry.query("Q0.setting.frequency")
    assert guess - TRUTH.frequency > 1.5e6
    ramsey = Ramsey({"delays": {"stop": 20e-6, "points": 101}})
    data = measure(ramsey, registry)
    assert sorted(set(data["side"])) == [-1.0, 1.0] and len(data["side"]) == 202
    fit = ramsey.analyse(data)
    assert fit["agreeing"] == 1 and ramsey.held(fit) is None
    assert fit["frequency"] == pytest.approx(TRUTH.frequency, abs=5e3)
    below = fit["below"]["fringe"]   # what the drive below alone saw
    assert abs(guess - 0.5e6 + below - TRUTH.frequency) > 2e6


def test_the_experiments_show_their_limits():
    assert Rabi.limits() == {"points": 11, "shots": 100, "most_relative_error": 0.05, "least_relative_error": 1e-05,
                             "reduced_chi2": [0.1, 5.0], "writes": ["<qubit>.setting.pi_amp"],
                             "inside_sweep": ["pi_amp"]}
    assert Ramsey.limits()["writes"] == ["<qubit>.setting.frequency", "<qubit>.setting.T2star"]
