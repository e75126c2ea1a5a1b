"""Speed peer of bench_data_tools: the CZ process-tomography analysis as a
numpy and scipy user writes it. Everything that depends only on the number
of qubits (the Pauli basis, the tomography rotations, the state-tomography
design matrix and its pseudo-inverse, the process-tomography system and its
inverse) is built once with kron and einsum; the joint outcomes are counted
with one bincount over all points; the 16 state fits run as one batch; the
fSim and phase models are built from their diagonals. The fits are scipy's
default minimiser (BFGS) from the same starts as the analysis."""
import numpy as np
from scipy.optimize import minimize

_R = 1 / np.sqrt(2)
_PAULI = np.array([np.eye(2), [[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=complex)
_QST_ROT = np.array([np.eye(2), [[_R, -1j * _R], [-1j * _R, _R]], [[_R, -_R], [_R, _R]]], dtype=complex)
_QPT_PREP = np.array([np.eye(2), [[0, 1], [1, 0]], [[_R, -_R], [_R, _R]], [[_R, 1j * _R], [1j * _R, _R]]],
                     dtype=complex)


def _pairs(ms):
    """kron(a, b) for every pair, the first factor leading: (n*n, 4, 4)."""
    n = len(ms)
    return np.einsum('aij,bkl->abikjl', ms, ms).reshape(n * n, 4, 4)


PAULI2 = _pairs(_PAULI)
_ROT2 = _pairs(_QST_ROT)
# Row (setting s, outcome k), column m: <k| r_s P_m r_s^+ |k>.
_DESIGN = np.einsum('ski,mij,skj->skm', _ROT2, PAULI2, _ROT2.conj()).real.reshape(36, 16)
_DESIGN_PINV = np.linalg.pinv(_DESIGN)
_PREP2 = _pairs(_QPT_PREP)
_INPUTS = np.einsum('jab,jcb->jac', _PREP2[:, :, :1], _PREP2[:, :, :1].conj())  # r |00><00| r^+
# Column (m, k): every input's P_m rho P_k^+, flattened.
_QPT_SYS = np.einsum('mab,jbc,kdc->jadmk', PAULI2, _INPUTS, PAULI2.conj()).reshape(256, 256)
_QPT_INV = np.linalg.inv(_QPT_SYS)
_CZ = np.array([1, 1, 1, -1], dtype=complex)


def _rz(a):
    return np.array([np.exp(-0.5j * a), np.exp(0.5j * a)])


def _project_simplex(w):
    """Rows of w onto the probability simplex."""
    u = -np.sort(-w, axis=1)
    css = np.cumsum(u, axis=1) - 1
    idx = np.arange(1, w.shape[1] + 1)
    rho = np.count_nonzero(u - css / idx > 0, axis=1) - 1
    theta = css[np.arange(len(w)), rho] / (rho + 1)
    return np.maximum(w - theta[:, None], 0)


def populations(state, columns, cali):
    """Corrected joint populations of the pair per point: (points, 4)."""
    s = state.reshape(-1, state.shape[-2], state.shape[-1])[:, :, columns]
    points, shots = s.shape[:2]
    valid = np.all((s == 1) | (s == 2), axis=2)
    code = (s[:, :, 0] - 1) * 2 + (s[:, :, 1] - 1) + 4 * np.arange(points)[:, None]
    counts = np.bincount(code[valid], minlength=4 * points).reshape(points, 4)
    p = counts / counts.sum(axis=1, keepdims=True)
    x = np.linalg.lstsq(cali, p.T, rcond=None)[0].T
    return x / x.sum(axis=1, keepdims=True)


def chi_of(pops):
    """The process matrix from (16 inputs, 9 settings, 4) populations."""
    coeff = pops.reshape(16, 36) @ _DESIGN_PINV.T
    rho = np.einsum('nm,mij->nij', coeff, PAULI2)
    w, v = np.linalg.eigh(rho)
    w = _project_simplex(w)
    rho = np.einsum('nij,nj,nkj->nik', v, w, v.conj())
    return (_QPT_INV @ rho.ravel()).reshape(16, 16)


def u_to_chi(u):
    c = np.einsum('mij,ji->m', PAULI2, u) / 4
    return np.outer(c, c.conj())


def fsim_u(x):
    phi0, phi1, phi2, theta, phi = x
    c, s = np.cos(theta), np.sin(theta)
    f = np.array([[1, 0, 0, 0], [0, c, -1j * s, 0], [0, -1j * s, c, 0], [0, 0, 0, np.exp(-1j * phi)]])
    return np.kron(_rz(phi1), _rz(phi2))[:, None] * f * np.kron(_rz(phi0), [1, 1])[None, :]


def phase_u(phi1, phi2, n_gate):
    d = _CZ * np.kron(_rz(phi1), _rz(phi2))
    out = np.ones(4, dtype=complex)
    for _ in range(n_gate):
        out = d * out
    return np.diag(out)


def fidelity(chi, chi_id):
    return np.abs(np.trace(chi @ chi_id.conj().T)) / np.real(
        np.sqrt(np.trace(chi @ chi.conj().T) * np.trace(chi_id @ chi_id.conj().T)))


def analyse(state, columns, cali, n_gate=1):
    chi = chi_of(populations(state, columns, cali))
    ret = minimize(lambda x: np.sum(np.abs(u_to_chi(fsim_u(x)) - chi) ** 2), [0, 0, 0, 0, 0])
    ret1 = minimize(lambda x: np.sum(np.abs(u_to_chi(phase_u(x[0], x[1], n_gate)) - chi) ** 2), [0, 0])
    return {'chi': chi, 'f_real': fidelity(chi, u_to_chi(np.diag(_CZ))),
            'f_rot': fidelity(chi, u_to_chi(phase_u(ret1.x[0], ret1.x[1], n_gate))),
            'f_fsim': fidelity(chi, u_to_chi(fsim_u(ret.x)))}
