"""Readings of the records that calibrate the "R" gate after rabi: its
amplitude (rabi at the gate's width, then opt_pipulse) and its DRAG
coefficient (drag). See the README, "After rabi: the amplitude, then DRAG".

    python3 examples/calibration_readings.py rabi|opt_pipulse|drag ID [--task] [--write]

reads record ID from the measurement server (RAZUD_HOST, RAZUD_PORT; default
127.0.0.1:2088; with --task, ID is a workflow tool's task id) and prints one
line per read qubit. With --write it also writes what it found to the
server: the new amplitude to gate.R.<qubit>.params.amp (rabi, opt_pipulse),
the DRAG coefficient plus the optimum offset to gate.R.<qubit>.params.beta
(drag). Each request waits at most RAZUD_REQUEST_TIMEOUT seconds (default
600) for the server. Python's standard library only.
"""
import json
import math
import os
import socket
import sys
import time

DEFAULT_REQUEST_TIMEOUT = 600.0


def request_timeout():
    """RAZUD_REQUEST_TIMEOUT: the seconds a request may wait on the server, as the system's own clients read it."""
    text = os.environ.get("RAZUD_REQUEST_TIMEOUT", "")
    if not text:
        return DEFAULT_REQUEST_TIMEOUT
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if math.isfinite(seconds) and seconds > 0:
        return min(seconds, 1e9)
    print(f"UserWarning: RAZUD_REQUEST_TIMEOUT must be a positive number of seconds, not {text!r}; "
          f"using the default {DEFAULT_REQUEST_TIMEOUT}", file=sys.stderr)
    return DEFAULT_REQUEST_TIMEOUT


class Server:
    """One link to the measurement server: one JSON line each way. Connecting, and each request with its answer,
    take at most RAZUD_REQUEST_TIMEOUT seconds (default 600), whatever the server does."""

    def __init__(self):
        host = os.environ.get("RAZUD_HOST", "127.0.0.1")
        port = int(os.environ.get("RAZUD_PORT", "2088"))
        self.where = f"{host}:{port}"
        self.timeout = request_timeout()
        self.within = f"within {self.timeout:g} s (RAZUD_REQUEST_TIMEOUT)"
        try:
            self.link = socket.create_connection((host, port), timeout=self.timeout)
        except socket.timeout:
            raise RuntimeError(f"cannot connect to the razud server at {self.where}: no answer {self.within}") from None
        self.buffer = bytearray()

    def call(self, method, *args):
        deadline = time.monotonic() + self.timeout
        line = (json.dumps({"id": 1, "method": method, "args": list(args), "kwargs": {}}) + "\n").encode()
        try:
            self.link.settimeout(self.timeout)
            self.link.sendall(line)
            while (end := self.buffer.find(b"\n")) < 0:
                self.link.settimeout(max(deadline - time.monotonic(), 1e-3))
                chunk = self.link.recv(1 << 20)
                if not chunk:
                    raise RuntimeError(f"the razud server at {self.where} closed the link without answering {method!r}")
                self.buffer += chunk
                if time.monotonic() > deadline:
                    raise socket.timeout
        except socket.timeout:
            raise RuntimeError(f"no answer from the razud server at {self.where} to {method!r} {self.within}") from None
        answer = json.loads(self.buffer[:end])
        del self.buffer[:end + 1]
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']['kind']}: {answer['error']['message']}")
        return answer["result"]


def values(a):
    """A record's array as a flat list (complex values as complex) and its shape."""
    if not (isinstance(a, dict) and a.get("$t") == "array"):
        return list(a), [len(a)]
    v = a["v"]
    if a["dtype"] == "complex":
        v = [complex(v[2 * i], v[2 * i + 1]) for i in range(len(v) // 2)]
    return v, a["shape"]


def axis(record, name):
    return values(record["meta"]["axis"][name]["def"])[0]


def read_qubits(record):
    read = record["meta"]["other"]["qubits_read"]
    return list(read["v"] if isinstance(read, dict) else read)  # a tuple on the wire


def rabi_amplitude(record):
    """Per read qubit, the drive amplitude whose averaged IQ point lies
    farthest from the scan's first point (amplitude 0): the first extremum,
    where the two pulses make a pi turn, when the scan ends before twice
    that amplitude."""
    amps = axis(record, "drive_amp")
    iq, (points, nq) = values(record["data"]["iq_avg"])
    out = {}
    for k, q in enumerate(read_qubits(record)):
        far = [abs(iq[i * nq + k] - iq[k]) for i in range(points)]
        out[q] = amps[max(range(points), key=far.__getitem__)]
    return out


def pipulse_factor(record, reach=0.065):
    """Per read qubit, the amplitude factor where the curves of every N
    agree: the N = 15 peak nearest the N = 5 peak (within `reach`; the
    N = 15 curve peaks every 2/15 of the factor, and its highest point alone
    may be another of its peaks or noise at the scan's edge)."""
    ns = axis(record, "N_list")
    factors = axis(record, "amp")
    p, (_, nf, nq) = values(record["data"]["population"])
    curve = lambda n, k: [p[(ns.index(n) * nf + j) * nq + k] for j in range(nf)]
    out = {}
    for k, q in enumerate(read_qubits(record)):
        five, fifteen = curve(5, k), curve(15, k)
        top = max(range(nf), key=five.__getitem__)
        near = [j for j in range(nf) if abs(factors[j] - factors[top]) <= reach]
        out[q] = factors[max(near, key=fifteen.__getitem__)]
    return out


def drag_optimum(record):
    """Per read qubit, (offset, slope): the zero of the straight line fitted
    (least squares) to P1(pulsePair 1) - P1(pulsePair 0) against the offset
    lamb, and the line's slope per second."""
    pairs, lambs = axis(record, "pulsePair"), axis(record, "lamb")
    p, shape = values(record["data"]["population"])
    nq = shape[-1]
    first = list(record["meta"]["axis"])[0]

    def at(pair, j, k):
        i = pairs.index(pair)
        return p[((i * len(lambs) + j) if first == "pulsePair" else (j * len(pairs) + i)) * nq + k]

    out = {}
    n = len(lambs)
    mx = sum(lambs) / n
    sxx = sum((x - mx) ** 2 for x in lambs)
    for k, q in enumerate(read_qubits(record)):
        d = [at(1, j, k) - at(0, j, k) for j in range(n)]
        my = sum(d) / n
        slope = sum((x - mx) * (y - my) for x, y in zip(lambs, d)) / sxx
        out[q] = (mx - my / slope, slope)
    return out


def main(argv):
    if len(argv) < 3 or argv[1] not in ("rabi", "opt_pipulse", "drag"):
        sys.exit(__doc__)
    tool, given = argv[1], int(argv[2])
    server = Server()
    rid = server.call("task_status", given)["rid"] if "--task" in argv else given
    record = server.call("get_data_by_rid", rid)
    write = "--write" in argv
    if tool == "drag":
        lambs = axis(record, "lamb")
        for q, (offset, slope) in drag_optimum(record).items():
            note = "" if min(lambs) <= offset <= max(lambs) else "  (outside the scan: scan around it again)"
            line = f"{q}: optimum offset {offset:.3e} s (slope {slope * 1e-10:.4f} per 1e-10 s){note}"
            if write:
                key = f"gate.R.{q}.params.beta"
                beta = server.call("query", key) + offset
                server.call("update", key, beta)
                line += f"; wrote {key} = {beta:.4e}"
            print(line)
        return
    found = rabi_amplitude(record) if tool == "rabi" else pipulse_factor(record)
    for q, value in found.items():
        key = f"gate.R.{q}.params.amp"
        amp = value if tool == "rabi" else server.call("query", key) * value
        line = f"{q}: amplitude {amp:.5g}" + ("" if tool == "rabi" else f" (factor {value:.3f})")
        if write:
            server.call("update", key, amp)
            line += f"; wrote {key}"
        print(line)


if __name__ == "__main__":
    main(sys.argv)
