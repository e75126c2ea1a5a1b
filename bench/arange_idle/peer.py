"""Speed peer of bench_arange_idle: the idle-frequency hill climb as a numpy
user writes it. Each evaluation looks at the whole grid at once: the
differences of every pair of neighbours (vertical, horizontal and the two
diagonals, each pair once) by array shifts, the rules as boolean masks, the
score from counts (each pair counts from both of its cells). The violation
listing, in the order a scan of the cells finds them, is made only for the
plan returned."""
import numpy as np

# Per cell, the four neighbours and the four next neighbours in scan order.
NEIGHBOURS = ((-1, 0), (1, 0), (0, -1), (0, 1))
DIAGONALS = ((-1, -1), (-1, 1), (1, -1), (1, 1))


def _bad(d, rule):
    ok = (d >= rule['min']) & (d <= rule['max'])
    for low, high in rule['exclude']:
        ok &= ~((d >= low) & (d <= high))
    return ~ok


class Optimizer:
    def __init__(self, max_freqs, rules):
        self.max_freqs = np.asarray(max_freqs, dtype=float)
        self.rows, self.cols = self.max_freqs.shape
        self.neighbor = rules['neighbor']
        self.next_neighbor = rules['next_neighbor']

    def _pairs(self, f):
        v = np.abs(f[1:] - f[:-1])
        h = np.abs(f[:, 1:] - f[:, :-1])
        d = np.abs(f[1:, 1:] - f[:-1, :-1])
        a = np.abs(f[1:, :-1] - f[:-1, 1:])
        return ((v, _bad(v, self.neighbor)), (h, _bad(h, self.neighbor)),
                (d, _bad(d, self.next_neighbor)), (a, _bad(a, self.next_neighbor)))

    def score(self, f):
        """(score, whether the plan breaks no rule)."""
        (_, bv), (_, bh), (_, bd), (_, ba) = self._pairs(f)
        over = np.count_nonzero(f > self.max_freqs)
        near = np.count_nonzero(bv) + np.count_nonzero(bh)
        diag = np.count_nonzero(bd) + np.count_nonzero(ba)
        return np.mean(f / self.max_freqs) - 10 * over - 10 * near - 6 * diag, over + near + diag == 0

    def evaluate(self, f):
        """(score, violations) with the violations listed per kind in scan order."""
        rows, cols = self.rows, self.cols
        (v, bv), (h, bh), (d, bd), (a, ba) = self._pairs(f)
        near_bad = np.zeros((rows, cols, 4), bool)
        near_diff = np.zeros((rows, cols, 4))
        diag_bad = np.zeros((rows, cols, 4), bool)
        diag_diff = np.zeros((rows, cols, 4))
        for k, (sl, bad, diff) in enumerate((((slice(1, None), slice(None)), bv, v),
                                             ((slice(None, -1), slice(None)), bv, v),
                                             ((slice(None), slice(1, None)), bh, h),
                                             ((slice(None), slice(None, -1)), bh, h))):
            near_bad[sl + (k,)] = bad
            near_diff[sl + (k,)] = diff
        for k, (sl, bad, diff) in enumerate((((slice(1, None), slice(1, None)), bd, d),
                                             ((slice(1, None), slice(None, -1)), ba, a),
                                             ((slice(None, -1), slice(1, None)), ba, a),
                                             ((slice(None, -1), slice(None, -1)), bd, d))):
            diag_bad[sl + (k,)] = bad
            diag_diff[sl + (k,)] = diff
        over = f > self.max_freqs
        found = {}
        cells = np.argwhere(over)
        if len(cells):
            found['max_limit'] = (cells[0][0] * cols + cells[0][1], 0,
                                  [(int(i), int(j)) for i, j in cells])
        for order, name, bad, diff, steps in ((1, 'neighbor', near_bad, near_diff, NEIGHBOURS),
                                              (2, 'next_neighbor', diag_bad, diag_diff, DIAGONALS)):
            i, j, k = np.nonzero(bad)
            if len(i):
                di = np.array(steps)[k]
                found[name] = (i[0] * cols + j[0], order,
                               [((int(a), int(b)), (int(a + s), int(b + t)), float(x))
                                for a, b, s, t, x in zip(i, j, di[:, 0], di[:, 1], diff[i, j, k])])
        violations = {name: entries for name, (_, _, entries) in sorted(found.items(), key=lambda e: e[1][:2])}
        score = np.mean(f / self.max_freqs) - 10 * np.count_nonzero(over) - 5 * np.count_nonzero(near_bad) \
            - 3 * np.count_nonzero(diag_bad)
        return score, violations

    def optimize(self, max_iter=5000, draws=None):
        """draws: (row, column, step) per iteration instead of numpy's."""
        current = self.max_freqs * 0.9
        best = current.copy()
        best_score, _ = self.score(best)
        for it in range(max_iter):
            if draws is None:
                i = np.random.randint(0, self.rows)
                j = np.random.randint(0, self.cols)
                step = np.random.uniform(-0.05, 0.05)
            else:
                i, j, step = draws[it]
            old = current[i, j]
            current[i, j] = min(max(old + step, 0.0), self.max_freqs[i, j])
            score, clean = self.score(current)
            if score > best_score:
                best_score = score
                best = current.copy()
            else:
                current[i, j] = old
            if clean:
                break
        return best, self.evaluate(best)
