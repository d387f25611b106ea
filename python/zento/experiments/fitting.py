"""Robust fits: a grid search for the starting point, then least squares, then a check that the
signal stands out of the noise. A fit that fails raises FitError, so nothing is calibrated from
data that do not show what the experiment looks for."""
import warnings

import numpy as np
from scipy.optimize import OptimizeWarning, curve_fit

SIGNIFICANCE = 5.0   # a fitted signal must exceed this many standard errors
SCAN_BLOCK = 1 << 18  # values of one term the grid search holds at once (candidates x points)


class FitError(RuntimeError):
    """The data do not determine what the experiment measures."""


def refine(what, model, x, y, guess, bounds):
    """Least squares of model(x, **params) from the guess, within bounds (name -> (low, high)):
    (values, standard errors), each a dict by name."""
    names = list(guess)
    low, high = zip(*(bounds[name] for name in names))
    start = np.clip([guess[name] for name in names], low, high)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", OptimizeWarning)
            best, covariance = curve_fit(lambda at, *p: model(at, **dict(zip(names, p))), x, y, p0=start,
                                         bounds=(low, high), x_scale="jac", maxfev=10_000)
    except (RuntimeError, ValueError, OptimizeWarning) as error:
        raise FitError(f"{what}: the fit did not converge ({error})") from None
    errors = np.sqrt(np.diag(covariance))
    if not np.all(np.isfinite(errors)):
        raise FitError(f"{what}: the data do not determine {[n for n, e in zip(names, errors) if not np.isfinite(e)]}")
    return dict(zip(names, map(float, best))), dict(zip(names, map(float, errors)))


def linear_scan(candidates, columns, y):
    """For each candidate c, the least-squares fit of y by a linear model whose terms are
    columns(c): the candidate with the smallest residual and its coefficients. columns gets the
    candidates as a column (K, 1) and answers one array per term that broadcasts to (K, len(y)),
    so that the candidates are solved together, in blocks of bounded memory."""
    candidates = np.asarray(candidates, dtype=float)
    block = max(1, SCAN_BLOCK // len(y))
    best = (np.inf, None, None)
    for start in range(0, len(candidates), block):
        chunk = candidates[start:start + block]
        shape = (len(chunk), len(y))
        design = np.stack([np.broadcast_to(term, shape) for term in columns(chunk[:, None])], axis=-1)
        # normal equations: a term nearly constant for some candidate is cut off by pinv; the
        # residual below is then computed, never assumed, so such a candidate cannot win by it
        across = design.transpose(0, 2, 1)
        coefficients = (np.linalg.pinv(across @ design) @ (across @ y)[..., None])[..., 0]   # (K, terms)
        residuals = np.sum(((design @ coefficients[..., None])[..., 0] - y) ** 2, axis=-1)
        at = int(np.argmin(residuals))
        if residuals[at] < best[0]:
            best = (residuals[at], float(chunk[at]), coefficients[at])
    return best[1], best[2]


def require_signal(what, name, values, errors):
    """The fitted signal `name` must stand out of its uncertainty."""
    if not values[name] > SIGNIFICANCE * errors[name]:
        raise FitError(f"{what}: no signal: {name} {values[name]:.3g} ± {errors[name]:.2g} "
                       f"is below {SIGNIFICANCE:g} standard errors")
