"""Speed peer of bench_one_qubit_rb: one single-qubit RB sequence as a numpy
user timing a 2 x 2 chain writes it. The 24 Cliffords are built once, as
numpy matrices and as their four entries in plain complex scalars; a
sequence draws its Cliffords in one numpy call and keeps the running product
in four complex scalars (a numpy `@` per 2 x 2 step costs about three times
as much), then turns the product's inverse into the recovery gate's
angles."""
import cmath
import math

import numpy as np

_FACTORS = [(0, 0, 0), (1, -1, 0), (1, 0, 0), (0, 0.5, 0.5), (0.5, -0.5, 0), (0.5, -0.5, 1), (0.5, 0.5, 0),
            (0.5, 0.5, -1), (0.5, 0, 0.5), (0.5, 0, -0.5), (0.5, -1, 0.5), (0.5, 1, -0.5), (0.5, -0.5, 0.5),
            (0.5, 0.5, -0.5), (0.5, 0, 0), (0.5, 1, -1), (0, 0, 0.5), (0, 0, -0.5), (0.5, -1, 0), (0.5, 0, 1),
            (0.5, 0.5, 0.5), (0.5, -0.5, -0.5), (1, -0.5, 0), (1, 0.5, 0)]
ANGLES = [(t * np.pi, p * np.pi, l * np.pi) for t, p, l in _FACTORS]


def _u3(t, p, l):
    return np.array([[np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
                     [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)]])


CLIFFORDS = [_u3(*a) for a in ANGLES]
# Each Clifford's entries (row by row) as Python complex numbers.
_ENTRIES = [tuple(complex(x) for x in c.ravel()) for c in CLIFFORDS]
# Each Clifford's statement, built once.
_GATES = [(('U',) + a, 0) for a in ANGLES]
_DELAY = (('Delay', 8e-08), 0)
_WRAP = 2 * math.pi


def angles(u00, u01, u10, u11):
    """theta, phi, lambda of a 2 x 2 unitary (any global phase), given by its entries."""
    c = (abs(u00) + abs(u11)) / 2
    s = (abs(u10) + abs(u01)) / 2
    theta = 2 * math.atan2(s, c)
    if s <= 1e-12 * max(c, s):
        delta = cmath.phase(u00); phi = 0.0; lam = cmath.phase(u11) - delta
    elif c <= 1e-12 * max(c, s):
        lam = 0.0; delta = cmath.phase(-u01); phi = cmath.phase(u10) - delta
    else:
        delta = cmath.phase(u00); phi = cmath.phase(u10) - delta; lam = cmath.phase(-u01) - delta
    return theta, (phi + math.pi) % _WRAP - math.pi, (lam + math.pi) % _WRAP - math.pi


def rb_circuit(cycles, seed=None, draws=None):
    """draws: the Clifford indices instead of the generator's."""
    if draws is None:
        draws = np.random.default_rng(seed).integers(24, size=cycles).tolist()
    seq = []
    a, b, c, d = 1 + 0j, 0j, 0j, 1 + 0j
    for k in draws:
        seq.append(_GATES[k])
        seq.append(_DELAY)
        p, q, r, s = _ENTRIES[k]
        a, b, c, d = p * a + q * c, p * b + q * d, r * a + s * c, r * b + s * d
    det = a * d - b * c
    seq.append((('U',) + angles(d / det, -b / det, -c / det, a / det), 0))
    return seq
