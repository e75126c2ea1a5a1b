"""A model of the DRAG scan's two pulse blocks on one transmon, written from
the chip file's truth and the "R" gate's settings alone, as a reference for
the simulated instruments.

The qubit is three levels in the frame of the drive frequency: level n has
the energy n * delta + (anharmonicity if n == 2), delta = 2 pi (f01 - drive
frequency), the anharmonicity 2 pi (f12 - f01). A drive whose complex
envelope is z (the waveform Re[z exp(i 2 pi f t)] at the drive frequency f)
couples 0-1 with pi * rabi * conj(z) and 1-2 with sqrt(2) times that, so
that a steady z = a turns the qubit at rabi * a Hz. The envelope of one
pulse is amp * alpha * (E(x) + i * s * E'(x)) * exp(i * phase), E the
gate's shape of the given width centred on its slot, E' its time
derivative and s the DRAG scaling beta / alpha (plus the scan's offset).
Each pulse's slot is width + plateau + buffer long with the pulse in its
middle; between pulses the qubit turns freely. Closed system: no decay,
no readout; every block starts in the ground state.

drag_blocks(chip, gate, qubit, lambs) -> {"xxy": [[p0, p1, p2], ...],
"yyx": [...]}, one row per offset: the level populations after the block
R(0) R(0) R(pi/2) (pulsePair 1) and R(pi/2) R(pi/2) R(0) (any other).
"""
import numpy as np


def envelope(shape, width, plateau, eps):
    half = width / 2
    flat = plateau / 2

    def edge_of(x):
        return np.clip((np.abs(x) - flat) / half, 0.0, 1.0) if half > 0 else np.zeros_like(x)

    if shape in ("cosPulse", "CosPulse", "hanning"):
        def e(x):
            return np.where(np.abs(x) < flat + half, 0.5 * (1 + np.cos(np.pi * edge_of(x))), 0.0)
    elif shape in ("coshPulse", "CoshPulse"):
        a = abs(eps) / 2

        def e(x):
            u = edge_of(x)
            top = 1 - u * u if a == 0 else np.sinh(a * (1 + u)) * np.sinh(a * (1 - u)) / np.sinh(a) ** 2
            return np.where(np.abs(x) < flat + half, top, 0.0)
    else:
        raise ValueError("no model for the shape " + repr(shape))
    return e


def drag_blocks(chip, gate, qubit, lambs, dt=5e-12):
    truth = chip[qubit]["qubit"]
    f01, f12, rabi = truth["f01"], truth["f12"], truth["rabi"]
    freq = gate.get("frequency", gate.get("freq"))
    delta = 2 * np.pi * (f01 - freq)
    levels = np.array([0.0, delta, 2 * delta + 2 * np.pi * (f12 - f01)])
    width, plateau, buffer = gate["width"], gate.get("plateau", 0.0), gate.get("buffer", 0.0)
    length = width + plateau
    e = envelope(gate["shape"], width, plateau, gate.get("eps", 1))
    n = max(1, int(round(length / dt)))
    h = length / n
    x = (np.arange(n) + 0.5) * h - length / 2
    env = e(x)
    slope = (e(x + h / 4) - e(x - h / 4)) / (h / 2)
    scale = gate["amp"] * gate.get("alpha", 1)
    lambs = np.asarray(lambs, float)
    s = gate.get("beta", 0) / gate.get("alpha", 1) + lambs
    spare = np.exp(-1j * levels * (buffer / 2))

    def pulse(phase):
        # (offsets, steps) couplings, then one propagator per step and offset
        z = scale * (env[None, :] + 1j * s[:, None] * slope[None, :]) * np.exp(1j * phase)
        c = np.pi * rabi * np.conj(z)
        H = np.zeros(z.shape + (3, 3), complex)
        H[..., 1, 0] = c
        H[..., 0, 1] = np.conj(c)
        H[..., 2, 1] = np.sqrt(2) * c
        H[..., 1, 2] = np.sqrt(2) * np.conj(c)
        for k in range(3):
            H[..., k, k] = levels[k]
        w, v = np.linalg.eigh(H)
        return np.einsum("...ij,...j,...kj->...ik", v, np.exp(-1j * w * h), v.conj())

    def run(phases):
        psi = np.zeros((len(lambs), 3), complex)
        psi[:, 0] = 1
        for phase in phases:
            u = pulse(phase)
            psi = psi * spare
            for k in range(n):
                psi = np.einsum("lij,lj->li", u[:, k], psi)
            psi = psi * spare
        return (np.abs(psi) ** 2).tolist()

    return {"xxy": run([0, 0, np.pi / 2]), "yyx": run([np.pi / 2, np.pi / 2, 0])}
