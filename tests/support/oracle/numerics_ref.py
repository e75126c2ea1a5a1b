"""Reference transcriptions in numpy and scipy of the numerical utilities,
written from their descriptions, for same-run comparison in tests and
benchmarks (see numpy_oracle.hpp). Nothing here is used by the system."""

import math

import numpy as np

# ---------------------------------------------------------------- transport


def dec(obj):
    if isinstance(obj, dict):
        if '__array__' in obj:
            dt = obj['__array__']
            if dt == 'complex128':
                data = [complex(re, im) for re, im in obj['data']]
            else:
                data = obj['data']
            return np.array(data, dtype=dt).reshape(obj['shape'])
        if '__complex__' in obj:
            return complex(*obj['__complex__'])
        return {k: dec(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [dec(v) for v in obj]
    return obj


def enc(obj):
    if isinstance(obj, np.ndarray):
        if np.iscomplexobj(obj):
            return {'__array__': 'complex128', 'shape': list(obj.shape),
                    'data': [[float(c.real), float(c.imag)] for c in obj.ravel()]}
        if obj.dtype.kind in 'iub':
            return {'__array__': 'int64', 'shape': list(obj.shape), 'data': [int(v) for v in obj.ravel()]}
        return {'__array__': 'float64', 'shape': list(obj.shape), 'data': [float(v) for v in obj.ravel()]}
    if isinstance(obj, dict):
        return {str(k): enc(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [enc(v) for v in obj]
    if isinstance(obj, (np.floating,)):
        return float(obj)
    if isinstance(obj, (np.integer,)):
        return int(obj)
    if isinstance(obj, (complex, np.complexfloating)):
        return {'__complex__': [float(obj.real), float(obj.imag)]}
    return obj


# ---------------------------------------------------------------- circuit library

_R = 1 / np.sqrt(2)
PAULI = [np.eye(2, dtype=complex), np.array([[0, 1], [1, 0]], dtype=complex),
         np.array([[0, -1j], [1j, 0]]), np.array([[1, 0], [0, -1]], dtype=complex)]
QST_ROT = [np.eye(2, dtype=complex), np.array([[_R, -1j * _R], [-1j * _R, _R]]),
           np.array([[_R, -_R], [_R, _R]], dtype=complex)]
QPT_PREP = [np.eye(2, dtype=complex), PAULI[1], np.array([[_R, -_R], [_R, _R]], dtype=complex),
            np.array([[_R, 1j * _R], [1j * _R, _R]])]


def u3(t, p, l):
    return np.array([[np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
                     [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)]])


def _gate(name, args):
    one = {
        'U': lambda a: u3(*a), 'u3': lambda a: u3(*a), 'u2': lambda a: u3(np.pi / 2, *a),
        'u1': lambda a: np.diag([1, np.exp(1j * a[0])]),
        'Rz': lambda a: np.diag([np.exp(-0.5j * a[0]), np.exp(0.5j * a[0])]),
        'I': lambda a: PAULI[0], 'X': lambda a: PAULI[1], 'Y': lambda a: PAULI[2], 'Z': lambda a: PAULI[3],
        'H': lambda a: np.array([[1, 1], [1, -1]]) * _R,
        'S': lambda a: np.diag([1, 1j]), '-S': lambda a: np.diag([1, -1j]),
        'X/2': lambda a: (PAULI[0] - 1j * PAULI[1]) * _R, '-X/2': lambda a: (PAULI[0] + 1j * PAULI[1]) * _R,
        'Y/2': lambda a: (PAULI[0] - 1j * PAULI[2]) * _R, '-Y/2': lambda a: (PAULI[0] + 1j * PAULI[2]) * _R,
        'Delay': lambda a: PAULI[0],
    }
    if name in one:
        return 1, np.asarray(one[name](args), dtype=complex)
    if name == 'CZ':
        return 2, np.diag([1, 1, 1, -1]).astype(complex)
    if name == 'fSim':
        t, p = args
        c, s = np.cos(t), np.sin(t)
        return 2, np.array([[1, 0, 0, 0], [0, c, -1j * s, 0], [0, -1j * s, c, 0], [0, 0, 0, np.exp(-1j * p)]])
    if name == 'Barrier':
        return 0, None
    raise ValueError(name)


def _full(g, qubits, n):
    """g on the given qubits of n, qubit 0 the leading factor."""
    d, k = 2 ** n, len(qubits)
    out = np.zeros((d, d), dtype=complex)
    for col in range(d):
        bits = [(col >> (n - 1 - q)) & 1 for q in range(n)]
        sub_in = sum(bits[q] << (k - 1 - i) for i, q in enumerate(qubits))
        for sub_out in range(2 ** k):
            nb = list(bits)
            for i, q in enumerate(qubits):
                nb[q] = (sub_out >> (k - 1 - i)) & 1
            row = sum(b << (n - 1 - q) for q, b in enumerate(nb))
            out[row, col] += g[sub_out, sub_in]
    return out


def seq2mat(seq):
    parsed = []
    n = 1
    for ins, tgt in seq:
        name, args = (ins, ()) if isinstance(ins, str) else (ins[0], tuple(ins[1:]))
        qubits = list(tgt) if isinstance(tgt, (list, tuple)) else [tgt]
        n = max(n, max(qubits) + 1)
        parsed.append((name, args, qubits))
    m = np.eye(2 ** n, dtype=complex)
    for name, args, qubits in parsed:
        k, g = _gate(name, args)
        if g is not None:
            m = _full(g, qubits, n) @ m
    return m


def kron_all(ms):
    out = np.eye(1, dtype=complex)
    for m in ms:
        out = np.kron(out, m)
    return out


def digits(index, base, n):
    return [(index // base ** (n - 1 - q)) % base for q in range(n)]


def pauli(m, n):
    return kron_all([PAULI[a] for a in digits(m, 4, n)])


def U_to_chi(U):
    d = U.shape[0]
    n = int(round(math.log2(d)))
    c = np.array([np.trace(pauli(m, n) @ U) / d for m in range(4 ** n)])
    return np.outer(c, c.conj())


def project_simplex(v):
    u = np.sort(v)[::-1]
    css = np.cumsum(u) - 1
    idx = np.arange(1, len(u) + 1)
    rho = np.nonzero(u - css / idx > 0)[0][-1]
    theta = css[rho] / (rho + 1)
    return np.maximum(v - theta, 0)


def qst_mle(pops):
    pops = np.asarray(pops, dtype=float)
    d = pops.shape[1]
    n = int(round(math.log2(d)))
    rows = []
    for s in range(3 ** n):
        r = kron_all([QST_ROT[k] for k in digits(s, 3, n)])
        for k in range(d):
            rows.append([(r @ pauli(m, n) @ r.conj().T)[k, k].real for m in range(4 ** n)])
    a = np.array(rows)
    x = np.linalg.lstsq(a, pops.ravel(), rcond=None)[0]
    rho = sum(x[m] * pauli(m, n) for m in range(4 ** n))
    w, v = np.linalg.eigh(rho)
    w = project_simplex(w)
    return (v * w) @ v.conj().T


def qpt_inputs(n):
    zero = np.zeros((2 ** n, 2 ** n), dtype=complex)
    zero[0, 0] = 1
    out = []
    for j in range(4 ** n):
        r = kron_all([QPT_PREP[k] for k in digits(j, 4, n)])
        out.append(r @ zero @ r.conj().T)
    return out


_QPT_CACHE = {}


def qpt(rhos):
    d = rhos[0].shape[0]
    n = int(round(math.log2(d)))
    if n not in _QPT_CACHE:
        ins = qpt_inputs(n)
        ps = [pauli(m, n) for m in range(4 ** n)]
        cols = []
        for m in range(4 ** n):
            for k in range(4 ** n):
                cols.append(np.concatenate([(ps[m] @ rho @ ps[k].conj().T).ravel() for rho in ins]))
        _QPT_CACHE[n] = np.array(cols).T
    sysm = _QPT_CACHE[n]
    x = np.linalg.solve(sysm, np.concatenate([np.asarray(r).ravel() for r in rhos]))
    return x.reshape(4 ** n, 4 ** n)


def simulate_tomography(U):
    d = U.shape[0]
    n = int(round(math.log2(d)))
    out = np.zeros((4 ** n, 3 ** n, d))
    for j, rho in enumerate(qpt_inputs(n)):
        r_out = U @ rho @ U.conj().T
        for s in range(3 ** n):
            r = kron_all([QST_ROT[k] for k in digits(s, 3, n)])
            out[j, s] = np.diag(r @ r_out @ r.conj().T).real
    return out


# ---------------------------------------------------------------- idle-frequency planning


class AdvancedFrequencyOptimizer:
    def __init__(self, grid_size=(3, 3), global_min=4.0, global_max=6.0, max_freqs=[], constraints={}):
        self.rows, self.cols = grid_size
        self.global_min = global_min
        self.global_max = global_max
        self.max_freqs = np.array(max_freqs)
        self.constraints = constraints

    def is_diff_allowed(self, diff, constraint_type):
        rule = self.constraints[constraint_type]
        if not (rule['min'] <= diff <= rule['max']):
            return False
        for low, high in rule['exclude']:
            if low <= diff <= high:
                return False
        return True

    def evaluate(self, freq_matrix):
        score = 0
        violations = {}
        closeness = np.mean(freq_matrix / self.max_freqs)
        score += closeness
        for i in range(self.rows):
            for j in range(self.cols):
                if freq_matrix[i, j] > self.max_freqs[i, j]:
                    violations.setdefault('max_limit', []).append((i, j))
                    score -= 10
                for di, dj in [(-1, 0), (1, 0), (0, -1), (0, 1)]:
                    ni, nj = i + di, j + dj
                    if 0 <= ni < self.rows and 0 <= nj < self.cols:
                        diff = abs(freq_matrix[i, j] - freq_matrix[ni, nj])
                        if not self.is_diff_allowed(diff, 'neighbor'):
                            violations.setdefault('neighbor', []).append(((i, j), (ni, nj), diff))
                            score -= 5
                for di, dj in [(-1, -1), (-1, 1), (1, -1), (1, 1)]:
                    ni, nj = i + di, j + dj
                    if 0 <= ni < self.rows and 0 <= nj < self.cols:
                        diff = abs(freq_matrix[i, j] - freq_matrix[ni, nj])
                        if not self.is_diff_allowed(diff, 'next_neighbor'):
                            violations.setdefault('next_neighbor', []).append(((i, j), (ni, nj), diff))
                            score -= 3
        return score, violations

    def optimize(self, max_iter=5000):
        current_solution = self.max_freqs * 0.9
        best_solution = current_solution.copy()
        best_score, _ = self.evaluate(best_solution)
        for _ in range(max_iter):
            i = np.random.randint(0, self.rows)
            j = np.random.randint(0, self.cols)
            old_freq = current_solution[i, j]
            new_freq = np.clip(old_freq + np.random.uniform(-0.05, 0.05), 0, self.max_freqs[i, j])
            current_solution[i, j] = new_freq
            current_score, violations = self.evaluate(current_solution)
            if current_score > best_score:
                best_score = current_score
                best_solution = current_solution.copy()
            else:
                current_solution[i, j] = old_freq
            if not violations:
                break
        return best_solution, self.evaluate(best_solution)


# ---------------------------------------------------------------- readout populations and tomography analysis


def state2pop(result, idxLst=[0, 1], statenum=2, caliMatrix=None, reshape=True):
    axis = result['meta']['axis']
    qubits_read = result['meta']['other']['qubits_read']
    state = np.asarray(result['data']['state'])
    for i in idxLst:
        qubits_read[i]
    n = len(idxLst)
    shape = state.shape
    state = state.reshape(-1, shape[-2], shape[-1])[:, :, idxLst]
    K = statenum ** n
    M = np.eye(K) if caliMatrix is None else np.asarray(caliMatrix, dtype=float)
    codes = [2 ** k for k in range(statenum)]
    joint = [np.array(t) for t in __import__('itertools').product(codes, repeat=n)]
    out = []
    for point in state:
        counts = np.array([np.sum(np.all(point == j, axis=1)) for j in joint], dtype=float)
        p = counts / counts.sum()
        x = np.linalg.lstsq(M, p, rcond=None)[0]
        out.append(x / x.sum())
    out = np.array(out).ravel()
    if reshape:
        out = out.reshape([len(v['def']) for v in axis.values()] + [-1])
    return out


def comChi(data):
    return qpt([qst_mle(y) for y in data])


def qpt_fidelity(chi, chi_id):
    return np.abs(np.trace(chi @ chi_id.conj().T)) / np.real(
        np.sqrt(np.trace(chi @ chi.conj().T) * np.trace(chi_id @ chi_id.conj().T)))


def fsim_seq(x):
    phi0, phi1, phi2, theta, phi = x
    return [(('Rz', phi0), 0), (('fSim', theta, phi), (0, 1)), (('Rz', phi1), 0), (('Rz', phi2), 1)]


def phase_seq(phi1, phi2, n_gate):
    return [('CZ', (0, 1)), (('Rz', phi1), 0), (('Rz', phi2), 1)] * n_gate


def fun(x, chi):
    return np.sum(np.abs(U_to_chi(seq2mat(fsim_seq(x))) - chi) ** 2)


def fun1(x, chi, n_gate):
    phi1, phi2 = x
    return np.sum(np.abs(U_to_chi(seq2mat(phase_seq(phi1, phi2, n_gate))) - chi) ** 2)


def fun2(x, chi):
    theta, phi1, phi2 = x
    u = np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta), np.exp(0.5j * theta), np.exp(-0.5j * theta)])
    u1 = seq2mat([(('Rz', phi1), 0), ('I', 1)])
    u2 = seq2mat([('I', 0), (('Rz', phi2), 1)])
    return np.sum(np.abs(U_to_chi(u @ u1 @ u2) - chi) ** 2)


def readout_matrix(errors):
    """Joint readout calibration (rows prepared, columns measured) from
    per-qubit (P(read 1 | 0), P(read 0 | 1)), qubit 0 leading."""
    m = np.eye(1)
    for e0, e1 in errors:
        m = np.kron(m, np.array([[1 - e0, e0], [e1, 1 - e1]]))
    return m


def tomography_record(U, qubits_read, pair_columns, shots, errors, seed):
    """A process-tomography record (inputs x settings x shots x read qubits)
    of the unitary U on the pair read in `pair_columns`, with readout errors."""
    rng = np.random.default_rng(seed)
    pops = simulate_tomography(U)
    readout = readout_matrix(errors)
    ninputs, nsettings, _ = pops.shape
    state = rng.integers(1, 3, size=(ninputs, nsettings, shots, len(qubits_read)))
    for j in range(ninputs):
        for s in range(nsettings):
            q = np.clip(pops[j, s] @ readout, 0, None)
            outcomes = rng.choice(4, size=shots, p=q / q.sum())
            state[j, s, :, pair_columns[0]] = 1 + (outcomes >> 1)
            state[j, s, :, pair_columns[1]] = 1 + (outcomes & 1)
    return {'meta': {'axis': {'input': {'def': list(range(ninputs))}, 'setting': {'def': list(range(nsettings))}},
                     'other': {'qubits_read': list(qubits_read)}},
            'data': {'state': state}}


def rho_cz_numbers(result, readoutM, idx, n_gate=1):
    """The numbers of the CZ analysis: fits by scipy's default minimiser."""
    from scipy.optimize import minimize
    data = state2pop(result, idxLst=idx, caliMatrix=np.asarray(readoutM).T, reshape=True)
    chi = comChi(data)
    ret = minimize(fun, [0, 0, 0, 0, 0], args=(chi,))
    ret1 = minimize(fun1, [0, 0], args=(chi, n_gate))
    U2 = seq2mat([('CZ', (0, 1))])
    U3 = seq2mat(phase_seq(ret1.x[0], ret1.x[1], n_gate))
    U4 = seq2mat(fsim_seq(ret.x))
    return {'chi': chi, 'ret1_x': ret1.x, 'ret_x': ret.x,
            'f_real': qpt_fidelity(chi, U_to_chi(U2)), 'f_rot': qpt_fidelity(chi, U_to_chi(U3)),
            'f_fsim': qpt_fidelity(chi, U_to_chi(U4)), 'ret1_nit': ret1.nit}


# ---------------------------------------------------------------- step-response predistortion


def exp_func(t, p):
    p = np.asarray(p, dtype=float)
    t = np.asarray(t, dtype=float)
    terms = p[0::2][:, None] * np.exp(-t[None, :] / p[1::2][:, None])
    return np.sum(terms, axis=0) * (t >= 0)


def expfit_caliZ(distortion, sample_rate, cmd):
    sr = sample_rate
    n_padding = int(5e-06 * sr)
    cmd = np.array(cmd, dtype=float)
    wav = np.concatenate([np.full(n_padding, cmd[0]), cmd, np.full(n_padding, cmd[-1])]) if n_padding else cmd
    points = len(wav)
    f = np.fft.rfftfreq(points, 1 / sr)
    tlist = np.arange(points) / sr
    Y_prefactors = np.ones(len(f), dtype=complex)
    for params in distortion['expfit']:
        Y_distort = np.fft.rfft(exp_func(tlist, params))
        Y_prefactors *= 1 / (1 - 2j * np.pi * f * Y_distort / sr)
    pre = np.fft.irfft(np.fft.rfft(wav) * Y_prefactors, points)
    return np.real(pre[n_padding:points - n_padding]) if n_padding else np.real(pre)


def multfit_caliZ(distortion, sample_rate, cmd):
    from scipy.signal import savgol_filter
    Y_prefactors = []
    cmd = np.asarray(cmd, dtype=float)
    for params in distortion['multfit']:
        sr = sample_rate
        points = cmd.shape[0]
        f = np.fft.rfftfreq(points, 1 / sr)
        tlist = np.arange(0, points * (1 / sr), 1 / sr)
        smooth_points, polycut, poly_params, exp_params = params
        polycut_idx = np.argmin(np.abs(tlist - polycut))
        polypart = np.polyval(poly_params, tlist[:polycut_idx])
        exppart = exp_func(tlist[polycut_idx:], exp_params)
        distortdata = np.concatenate([polypart, exppart])
        part_value = distortdata[polycut_idx - smooth_points:polycut_idx + smooth_points]
        distortdata[polycut_idx - smooth_points:polycut_idx + smooth_points] = np.linspace(
            part_value[0], part_value[-1], len(part_value))
        distortdata = savgol_filter(distortdata, 21, 5, mode='interp')
        Y_distort = np.fft.rfft(distortdata, points)
        Y_prefactors.append(1 / (1 - 2j * np.pi * f * Y_distort / sr))
    Y_inputwf = np.fft.rfft(cmd)
    for idx, each in enumerate(Y_prefactors):
        Y_mul = each if idx == 0 else Y_mul * each
    return np.fft.irfft(Y_inputwf * Y_mul, points)


# ---------------------------------------------------------------- randomized benchmarking

_CLIFFORD_FACTORS = [(0, 0, 0), (1, -1, 0), (1, 0, 0), (0, 0.5, 0.5), (0.5, -0.5, 0), (0.5, -0.5, 1), (0.5, 0.5, 0),
                     (0.5, 0.5, -1), (0.5, 0, 0.5), (0.5, 0, -0.5), (0.5, -1, 0.5), (0.5, 1, -0.5), (0.5, -0.5, 0.5),
                     (0.5, 0.5, -0.5), (0.5, 0, 0), (0.5, 1, -1), (0, 0, 0.5), (0, 0, -0.5), (0.5, -1, 0), (0.5, 0, 1),
                     (0.5, 0.5, 0.5), (0.5, -0.5, -0.5), (1, -0.5, 0), (1, 0.5, 0)]
one_qubit_clifford_seq = [('u3', t * np.pi, p * np.pi, l * np.pi) for t, p, l in _CLIFFORD_FACTORS]


def Unitary2Angles(U):
    c = (abs(U[0, 0]) + abs(U[1, 1])) / 2
    s = (abs(U[1, 0]) + abs(U[0, 1])) / 2
    theta = 2 * np.arctan2(s, c)
    if s <= 1e-12 * max(c, s):
        delta = np.angle(U[0, 0]); phi = 0.0; lam = np.angle(U[1, 1]) - delta
    elif c <= 1e-12 * max(c, s):
        lam = 0.0; delta = np.angle(-U[0, 1]); phi = np.angle(U[1, 0]) - delta
    else:
        delta = np.angle(U[0, 0]); phi = np.angle(U[1, 0]) - delta; lam = np.angle(-U[0, 1]) - delta
    wrap = lambda a: np.remainder(a + np.pi, 2 * np.pi) - np.pi
    return theta, wrap(phi), wrap(lam), wrap(delta)


def seq2mat_1q(seq):
    m = np.eye(2, dtype=complex)
    for ins, q in seq:
        if ins[0] in ('U', 'u3'):
            m = u3(*ins[1:]) @ m
    return m


def one_qubit_rb_circuit(cycles, seed=None):
    rng = np.random.default_rng(None if seed is None else int(seed))
    seq = []
    for _ in range(cycles):
        _, t, p, l = one_qubit_clifford_seq[rng.integers(24)]
        seq.append((('U', t, p, l), 0))
        seq.append((('Delay', 8e-08), 0))
    theta, phi, lam = Unitary2Angles(np.linalg.inv(seq2mat_1q(seq)))[:3]
    seq.append((('U', theta, phi, lam), 0))
    return seq


# ---------------------------------------------------------------- timing for benchmarks


def best_seconds(fn, repeat=5, min_time=0.2):
    import timeit
    t = timeit.Timer(fn)
    number, _ = t.autorange() if min_time else (1, 0)
    return min(t.repeat(repeat, number)) / number
