"""Speed peer of bench_one_qubit_rb: one single-qubit RB sequence as a numpy
user writes it. The 24 Clifford matrices are built once; a sequence draws
its Cliffords in one call, keeps the running product with 2 x 2 matrix
products, and turns the product's inverse into the recovery gate's angles."""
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
_WRAP = 2 * np.pi


def angles(u):
    """theta, phi, lambda of a 2 x 2 unitary (any global phase)."""
    c = (abs(u[0, 0]) + abs(u[1, 1])) / 2
    s = (abs(u[1, 0]) + abs(u[0, 1])) / 2
    theta = 2 * np.arctan2(s, c)
    if s <= 1e-12 * max(c, s):
        delta = np.angle(u[0, 0]); phi = 0.0; lam = np.angle(u[1, 1]) - delta
    elif c <= 1e-12 * max(c, s):
        lam = 0.0; delta = np.angle(-u[0, 1]); phi = np.angle(u[1, 0]) - delta
    else:
        delta = np.angle(u[0, 0]); phi = np.angle(u[1, 0]) - delta; lam = np.angle(-u[0, 1]) - delta
    return theta, np.remainder(phi + np.pi, _WRAP) - np.pi, np.remainder(lam + np.pi, _WRAP) - np.pi


def rb_circuit(cycles, seed=None, draws=None):
    """draws: the Clifford indices instead of the generator's."""
    if draws is None:
        draws = np.random.default_rng(seed).integers(24, size=cycles)
    seq = []
    m = np.eye(2, dtype=complex)
    for k in draws:
        seq.append((('U',) + ANGLES[k], 0))
        seq.append((('Delay', 8e-08), 0))
        m = CLIFFORDS[k] @ m
    seq.append((('U',) + angles(np.linalg.inv(m)), 0))
    return seq
