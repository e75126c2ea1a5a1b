"""Speed peer of BM_AssemblyData (bench/arch/single_trigger_decode_bench.cpp):
one point's decoding as a numpy user writes it. The (I, Q) answers of all
channels become one (2, shots, bits) array with one concatenate; one
rotation and threshold classifies every shot of every bit; one count gives
the excited shares; the "PgPe" and "M" corrections are one expression and
one matrix product for all bits.

usage: decode_peer.py DIR CASE...   (CASE: SHOTSxCHANNELS)
DIR/CASE/AD<c>.I and .Q hold channel c's (shots, 3) answers as float64.
Prints {CASE: {"ns": best time, "iq_avg": [[re, im], ...], "population",
"P0".."P3", "Q0".."Q3"}} as JSON."""
import json
import sys
import timeit

import numpy as np

PHI, THRESHOLD, PG, PE = 0.3, 0.1, 0.05, 0.92
M = np.array([[0.95, 0.05, 0, 0], [0.08, 0.9, 0.02, 0], [0, 0.1, 0.9, 0], [0, 0, 0, 1.0]])
M_INV = np.linalg.inv(M)
COS, SIN = np.cos(PHI), np.sin(PHI)


def decode(raw):
    iq = np.concatenate(raw, axis=2)
    i, q = iq
    shots = i.shape[0]
    iq_avg = i.mean(axis=0) + 1j * q.mean(axis=0)
    excited = np.count_nonzero(i * COS + q * SIN > THRESHOLD, axis=0)
    f = np.zeros((4, i.shape[1]))
    f[0] = (shots - excited) / shots
    f[1] = excited / shots
    return iq_avg, (f[1] - PG) / (PE - PG), f, M_INV @ f


def main():
    folder, cases = sys.argv[1], sys.argv[2:]
    out = {}
    for case in cases:
        shots, channels = map(int, case.split('x'))
        raw = [np.stack([np.fromfile(f'{folder}/{case}/AD{c}.{part}').reshape(shots, 3) for part in 'IQ'])
               for c in range(channels)]
        iq_avg, population, f, q = decode(raw)
        t = timeit.Timer(lambda: decode(raw))
        number, _ = t.autorange()
        answer = {'ns': min(t.repeat(5, number)) / number * 1e9,
                  'iq_avg': [[z.real, z.imag] for z in iq_avg], 'population': population.tolist()}
        for k in range(4):
            answer[f'P{k}'] = f[k].tolist()
            answer[f'Q{k}'] = q[k].tolist()
        out[case] = answer
    print(json.dumps(out))


if __name__ == '__main__':
    main()
