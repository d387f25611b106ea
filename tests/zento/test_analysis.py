"""Fits that must not calibrate anything from data that do not show the effect, and the figures."""
import io

import matplotlib.image
import pytest

from zento.experiments import FitError, Rabi, Ramsey, Spectroscopy


@pytest.mark.parametrize("kind, params, frequency_error, message", [
    (Spectroscopy, {}, 40e6, "spectroscopy: no signal: height"),     # the line lies outside the span
    (Rabi, {}, 200e6, "rabi: no signal: contrast"),                   # far off resonance: nothing turns
    (Ramsey, {}, 200e6, "ramsey: no signal: contrast"),
])
def test_a_fit_without_the_effect_in_the_data_raises_fit_error(registry, measure, kind, params,
                                                               frequency_error, message):
    registry.update("Q0.setting.frequency", registry.query("Q0.setting.frequency") + frequency_error)
    experiment = kind(params)
    with pytest.raises(FitError, match=message):
        experiment.analyse(measure(experiment, registry))


def test_too_few_recorded_points_are_a_fit_error(registry, measure):
    rabi = Rabi({})
    data = {key: values[:4] for key, values in measure(rabi, registry).items()}
    with pytest.raises(FitError, match="rabi: 4 points are too few to fit"):
        rabi.analyse(data)


def test_the_figure_shows_the_data_and_the_fitted_curve(registry, measure):
    rabi = Rabi({"amplitudes": {"points": 31}})
    data = measure(rabi, registry)
    fit = rabi.analyse(data)
    figure = rabi.plot(data, fit)
    (axes,) = figure.axes
    points, curve = axes.lines
    assert list(points.get_xdata()) == sorted(data["amplitude"]) and len(curve.get_xdata()) == 500
    assert axes.get_title() == f"rabi Q0: pi_amp = {fit['pi_amp']:.4f}"
    png = io.BytesIO()
    figure.savefig(png, format="png")
    assert matplotlib.image.imread(io.BytesIO(png.getvalue())).shape[:2] == (400, 640)
    assert len(rabi.plot(data).axes[0].lines) == 1
