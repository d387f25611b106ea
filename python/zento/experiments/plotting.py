"""An experiment's figure: its data along the swept axis and the fitted curve. A plain Figure, not
pyplot: nothing global, safe in a server's threads, saved with the Agg renderer."""
import numpy as np


def figure(experiment, data, fit):
    from matplotlib.figure import Figure  # here: the server starts much sooner without it

    scale, unit = experiment.display
    x = data[experiment.axis]
    fig = Figure(figsize=(6.4, 4.0), layout="constrained")
    axes = fig.add_subplot()
    axes.plot(x / scale, data["population"], "o", markersize=3, label="data")
    title = f"{experiment.name} {experiment.params['qubit']}"
    if fit is not None:
        dense = np.linspace(x.min(), x.max(), 500)
        axes.plot(dense / scale, experiment.model(dense, **fit), "-", label="fit")
        title += f": {experiment.summary(fit)}"
    axes.set_xlabel(f"{experiment.axis} ({unit})" if unit else experiment.axis)
    axes.set_ylabel("P(1)")
    axes.set_title(title, fontsize=10)
    axes.legend(loc="best")
    return fig
