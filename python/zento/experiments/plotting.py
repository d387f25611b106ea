"""An experiment's figure: its data along the swept axis and the fitted curve, one pair per qubit.
A plain Figure, not pyplot: nothing global, safe in a server's threads, saved with the Agg
renderer."""
import numpy as np


def figure(experiment, series):
    """series: qubit -> (the experiment on that qubit, its sorted data, its fit or None)."""
    from matplotlib.figure import Figure  # here: the server starts much sooner without it

    scale, unit = experiment.display
    fig = Figure(figsize=(6.4, 4.0), layout="constrained")
    axes = fig.add_subplot()
    several = len(series) > 1
    for qubit, (single, data, fit) in series.items():
        x = data[experiment.axis]
        axes.plot(x / scale, data["population"], "o", markersize=3, label=f"{qubit} data" if several else "data")
        if fit is not None:
            dense = np.linspace(x.min(), x.max(), 500)
            for label, _, values in single.branches(data, fit):
                name = " ".join(filter(None, [qubit if several else "", "fit", label]))
                axes.plot(dense / scale, single.model(dense, **values), "-", label=name)
    title = f"{experiment.name} {', '.join(series)}"
    if not several:
        (fit,) = [fit for _, _, fit in series.values()]
        title += f": {experiment.summary(fit)}" if fit is not None else ""
    axes.set_xlabel(f"{experiment.axis} ({unit})" if unit else experiment.axis)
    axes.set_ylabel("P(1)")
    axes.set_title(title, fontsize=10)
    axes.legend(loc="best")
    return fig
