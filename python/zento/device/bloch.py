"""A qubit's Bloch vector under square drive pulses, with energy relaxation (T1) and dephasing (T2).

The vector lives in the frame rotating at the qubit's own frequency, where it is still between
pulses. The ground state is +z; the excited-state population is (1 - z) / 2."""
import numpy as np
from scipy.linalg import expm

GROUND = np.array([0.0, 0.0, 1.0])


def _generator(field, T1, T2):
    """The 4x4 generator of dM/dt = field x M - relaxation towards the ground state, acting on
    (x, y, z, 1) so that the relaxation's constant term travels with it."""
    bx, by, bz = field
    return np.array([
        [-1 / T2, -bz, by, 0.0],
        [bz, -1 / T2, -bx, 0.0],
        [-by, bx, -1 / T1, 1 / T1],
        [0.0, 0.0, 0.0, 0.0],
    ])


def _rotate_z(vector, angle):
    c, s = np.cos(angle), np.sin(angle)
    x, y, z = vector
    return np.array([c * x - s * y, s * x + c * y, z])


def evolve(vector, field, duration, T1, T2):
    """The vector after `duration` seconds under a constant field (rad/s, in the frame the field is
    constant in)."""
    augmented = expm(_generator(field, T1, T2) * duration) @ np.append(vector, 1.0)
    return augmented[:3]


def drive(vector, start, duration, rabi, detuning, phase, T1, T2):
    """The vector after a square pulse of Rabi rate `rabi` and carrier phase `phase`, `detuning`
    (rad/s) below the qubit, that runs from `start` for `duration` seconds. The carrier's phase
    is referred to time 0, so pulses of one carrier stay phase-coherent across waits; in the
    carrier's frame the qubit's own frame turns at the detuning."""
    inside = _rotate_z(vector, detuning * start)
    field = (rabi * np.cos(phase), rabi * np.sin(phase), detuning)
    inside = evolve(inside, field, duration, T1, T2)
    return _rotate_z(inside, -detuning * (start + duration))


def excited(vector):
    return float(np.clip((1.0 - vector[2]) / 2.0, 0.0, 1.0))
