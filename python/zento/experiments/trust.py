"""When a fit may write the registry. Each experiment declares, with numbers, what a fit it trusts
looks like: enough points and shots, a reduced chi-square against the shot noise inside a band,
each written value's standard error neither too large nor implausibly small, and the values
inside the range the sweep measured. A fit that misses any of them is held back with the reason;
the registry keeps what it had."""
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Trust:
    points: int = 11                  # fewest points of a sweep
    shots: int = 100                  # fewest shots per point
    most_error: float = 0.05          # largest standard error of a written value, relative to its scale
    least_error: float = 1e-6         # smallest: below it the fit went through the noise, not the signal
    chi2: tuple = (0.1, 5.0)          # band of the reduced chi-square against the shot noise

    def describe(self):
        return {"points": self.points, "shots": self.shots, "most_relative_error": self.most_error,
                "least_relative_error": self.least_error, "reduced_chi2": list(self.chi2)}

    def verdict(self, points, shots, chi2, errors, inside):
        """Why a fit is held back, or None when it is trusted. errors: written key -> (standard
        error, scale, what the scale is); inside: key -> (value, low, high)."""
        if points < self.points:
            return f"{points} points, fewer than the {self.points} an update needs"
        if shots < self.shots:
            return f"{shots} shots per point, fewer than the {self.shots} an update needs"
        for key, (value, low, high) in inside.items():
            if not low <= value <= high:
                return f"{key} = {value:.6g} lies outside the swept range [{low:.6g}, {high:.6g}]"
        low, high = self.chi2
        if not low <= chi2 <= high:
            why = "the fit follows the noise" if chi2 < low else "the model does not describe the data"
            return f"reduced chi-square {chi2:.3g} outside [{low:g}, {high:g}]: {why}"
        for key, (error, scale, of) in errors.items():
            relative = error / abs(scale) if scale else np.inf
            if not relative <= self.most_error:
                return f"{key}: standard error {error:.3g} is {relative:.3g} of {of}, above {self.most_error:g}"
            if relative < self.least_error:
                return f"{key}: standard error {error:.3g} is {relative:.3g} of {of}, below {self.least_error:g}: implausibly small"
        return None


def reduced_chi2(population, curve, shots, free):
    """Sum of squared residuals over the binomial variance the model predicts, per degree of
    freedom; the predicted chance is kept half a shot away from 0 and 1, where the variance would
    vanish."""
    chance = np.clip(curve, 0.5 / shots, 1 - 0.5 / shots)
    variance = chance * (1 - chance) / shots
    dof = max(len(population) - free, 1)
    return float(np.sum((population - curve) ** 2 / variance) / dof)
