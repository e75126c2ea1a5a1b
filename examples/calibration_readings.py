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
600) for the server, and an answer may take at most RAZUD_MAX_ANSWER_BYTES
bytes (default 64 MiB), read as the system's own clients read them. An
answer must carry its request's id; whatever the server does wrong (no
answer in time, a closed or reset link, an answer to another request) ends
the script in the words of the system's own client. A record that the
reading cannot read (another experiment's, or a drag scan without both
pulse blocks or two offsets) ends the script, naming the kind of record the
reading needs and the kind it got, before anything is written. Python's
standard library only.
"""
import json
import math
import os
import re
import socket
import sys
import time

# The settings, read as the system's own clients read them.
DEFAULT_REQUEST_TIMEOUT = 600.0
LONGEST_WAIT = 1e9  # seconds; a longer setting waits this long
DEFAULT_MAX_ANSWER_BYTES = 64 << 20
MOST_ANSWER_BYTES = 1 << 30

_SPACE = " \t\n\v\f\r"
_DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_HEX = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?[0-9]+)?")
_INTEGER = re.compile(r"-?[0-9]+")


def setting(name):
    """The variable's text, or None when it is unset or empty."""
    return os.environ.get(name) or None


def refused(name, text, what, default):
    print(f"UserWarning: {name} must be {what}, not {text!r}; using the default {default}", file=sys.stderr)


def number(text):
    """A C number's text (leading white space, a decimal or hexadecimal number, nothing after it) as a float, or
    None."""
    body = text.lstrip(_SPACE)
    try:
        if _DECIMAL.fullmatch(body):
            return float(body)
        if _HEX.fullmatch(body):
            return float.fromhex(body)
    except OverflowError:
        return math.inf
    return None


def whole_number(text):
    """A whole number's text (one leading "+" or "-", then decimal digits, nothing else) of 64 bits as an int, or
    None."""
    digits = text[1:] if len(text) > 1 and text[0] == "+" else text
    if not _INTEGER.fullmatch(digits):
        return None
    # Beyond 64 bits it is no setting's number (and Python turns down very long texts).
    return int(digits) if len(digits.lstrip("-0")) <= 19 else None


def request_timeout():
    """RAZUD_REQUEST_TIMEOUT: the seconds a request may wait on the server, a positive finite number (default 600);
    anything else is warned of and the default used."""
    text = setting("RAZUD_REQUEST_TIMEOUT")
    if text is None:
        return DEFAULT_REQUEST_TIMEOUT
    seconds = number(text)
    if seconds is not None and math.isfinite(seconds) and seconds > 0:
        return seconds
    refused("RAZUD_REQUEST_TIMEOUT", text, "a positive number of seconds", repr(DEFAULT_REQUEST_TIMEOUT))
    return DEFAULT_REQUEST_TIMEOUT


def max_answer_bytes():
    """RAZUD_MAX_ANSWER_BYTES: the longest answer line read, a whole number from 1 to 1 GiB (default 64 MiB);
    anything else is warned of and the default used."""
    name = "RAZUD_MAX_ANSWER_BYTES"
    text = setting(name)
    if text is None:
        return DEFAULT_MAX_ANSWER_BYTES
    value = whole_number(text)
    if value is not None and 1 <= value <= MOST_ANSWER_BYTES:
        return value
    refused(name, text, f"an integer from 1 to {MOST_ANSWER_BYTES}", DEFAULT_MAX_ANSWER_BYTES)
    return DEFAULT_MAX_ANSWER_BYTES


def address():
    """RAZUD_HOST and RAZUD_PORT (default 127.0.0.1:2088); a port that is no whole number from 1 to 65535 is an
    error."""
    host = setting("RAZUD_HOST") or "127.0.0.1"
    text = setting("RAZUD_PORT")
    if text is None:
        return host, 2088
    port = whole_number(text)
    if port is None or not 1 <= port <= 65535:
        raise ValueError(f"RAZUD_PORT must be a port number from 1 to 65535, not {text!r}")
    return host, port


def seconds_text(seconds):
    return str(int(seconds)) if seconds == math.floor(seconds) and seconds < 1e15 else repr(seconds)


def text_head(text, n=64):
    """How the client quotes what it was sent: the text itself when it has at most n characters, else its first n and
    its size."""
    return text if len(text) <= n else f"{text[:n]}... ({len(text.encode(errors='replace'))} bytes in all)"


class Server:
    """One link to the measurement server: one JSON line each way, each request with an id of its own, which its
    answer must carry. Connecting, and each request with its answer, take at most RAZUD_REQUEST_TIMEOUT seconds
    (default 600), whatever the server does; an answer longer than RAZUD_MAX_ANSWER_BYTES (default 64 MiB) is
    refused, and no more than that is ever held. Whatever the server does wrong ends the script in the words and
    kinds of the system's own client."""

    def __init__(self):
        host, port = address()
        self.where = f"the razud server at {host}:{port}"
        self.timeout = request_timeout()
        self.limit = max_answer_bytes()
        self.within = f"within {seconds_text(self.timeout)} s (RAZUD_REQUEST_TIMEOUT)"
        try:
            self.link = socket.create_connection((host, port), timeout=min(self.timeout, LONGEST_WAIT))
        except TimeoutError:
            raise TimeoutError(f"cannot connect to {self.where}: no answer {self.within}") from None
        except socket.gaierror as e:
            raise ConnectionError(f"cannot resolve the razud server address {host}:{port}: {e.strerror}") from None
        except OSError as e:
            raise ConnectionRefusedError(f"cannot connect to {self.where}: {e.strerror}") from None
        self.buffer = bytearray()
        self.last_id = 0

    def left(self, deadline):
        """The time left to `deadline`; past it, the request's wait has run out."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        return left

    def closed(self, error):
        self.link.close()
        raise error from None

    def send(self, line, method, deadline):
        sent = 0
        while sent < len(line):
            try:
                self.link.settimeout(self.left(deadline))
                sent += self.link.send(line[sent:])
            except TimeoutError:
                self.closed(TimeoutError(f"{self.where} took {sent} of the {len(line)} bytes of the request "
                                         f"{method!r} and no more {self.within}: it does not read; the link is closed"))
            except OSError:
                self.closed_while_sending(method, sent, len(line))

    def closed_while_sending(self, method, sent, size):
        """A server that closed the link while a request went out may have said why (a line longer than it reads):
        an error answer among what came is the request's error."""
        try:
            self.link.setblocking(False)
            while len(self.buffer) <= self.limit and (chunk := self.link.recv(1 << 16)):
                self.buffer += chunk
        except OSError:
            pass
        for line in bytes(self.buffer).split(b"\n")[:-1]:
            try:
                answer = json.loads(line)
                error = answer["error"]
                kind, message = error["kind"], error["message"]
            except (ValueError, TypeError, KeyError):
                continue
            self.closed(RuntimeError(f"{method}: {kind}: {message}; the link is closed"))
        self.closed(ConnectionError(f"{self.where} closed the link while the request {method!r} went out ({sent} of "
                                    f"{size} bytes sent)"))

    def read_line(self, method, deadline):
        """The next answer line, within the request's time."""
        scanned = 0
        while not 0 <= (end := self.buffer.find(b"\n", scanned)) <= self.limit:
            if len(self.buffer) > self.limit:
                self.closed(ValueError(f"{self.where} sent an answer to {method!r} longer than {self.limit} bytes "
                                       "(RAZUD_MAX_ANSWER_BYTES); the link is closed"))
            scanned = len(self.buffer)
            try:
                self.link.settimeout(self.left(deadline))
                # Never more than one byte past the longest answer.
                chunk = self.link.recv(min(1 << 20, self.limit + 1 - len(self.buffer)))
            except TimeoutError:
                if not self.buffer:
                    self.closed(TimeoutError(f"no answer from {self.where} to {method!r} {self.within}; the link is "
                                             "closed"))
                self.closed(TimeoutError(f"{self.where} began its answer to {method!r} and sent no more of it "
                                         f"{self.within}: {len(self.buffer)} bytes came; the link is closed"))
            except OSError:  # reset: the server closed the link, as without a word
                chunk = b""
            if not chunk:
                if not self.buffer:
                    self.closed(ConnectionError(f"{self.where} closed the link without answering {method!r}"))
                self.closed(ConnectionError(f"{self.where} closed the link in the middle of its answer to {method!r} "
                                            f"({len(self.buffer)} bytes came)"))
            self.buffer += chunk
        line = bytes(self.buffer[:end])
        del self.buffer[:end + 1]
        return line

    def call(self, method, *args):
        deadline = time.monotonic() + min(self.timeout, LONGEST_WAIT)
        self.last_id += 1
        asked = self.last_id
        self.send((json.dumps({"id": asked, "method": method, "args": list(args), "kwargs": {}}) + "\n").encode(),
                  method, deadline)
        line = self.read_line(method, deadline)
        try:
            answer = json.loads(line)
            if not isinstance(answer, dict):
                raise ValueError("a message must be a JSON object")
            if "error" in answer:
                error = answer["error"]
                if not (isinstance(error, dict) and isinstance(error.get("kind"), str)
                        and isinstance(error.get("message"), str)):
                    raise ValueError("malformed error answer")
            elif "result" not in answer:
                raise ValueError("answer holds neither a result nor an error")
        except ValueError as e:
            head = text_head(line.decode(errors="replace"))
            self.closed(ValueError(f"{self.where} answered {method!r} with a line that is no answer ({e}): "
                                   f"{head!r}; the link is closed"))
        came = answer.get("id")
        # An error without an id is the server's word on the link or on a line it could not read (too many links, a
        # line too long): it answers the request that meets it. Any other answer must carry the request's id: one
        # relabelled, or one to an earlier request again, is refused before anything is made of it.
        if not ("error" in answer and came is None):
            whole = type(came) is int and -(1 << 63) <= came < (1 << 63)
            if not (whole and came == asked):
                which = f"request {came}" if whole else f"a request of id {text_head(repr(came))}"
                self.closed(ValueError(f"{self.where} answered request {asked} ({method!r}) with its answer to "
                                       f"{which}: its answers are out of step with the requests; the link is closed"))
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']['kind']}: {answer['error']['message']}")
        return answer["result"]


# What each reading reads of a record: the sweep axes and the signal of the
# experiment whose record it is, and the title that experiment gives it.
READS = {
    "rabi": ("Rabi", ("drive_amp",), "iq_avg"),
    "opt_pipulse": ("Opt_pi", ("N_list", "amp"), "population"),
    "drag": ("allxy_drag", ("pulsePair", "lamb"), "population"),
}

# The titles the experiments give their records, and the tools whose calls make them. (delta's record is swept over
# the same axes as opt_pipulse's: only its title tells them apart.)
TITLES = {"s21": "s21", "s21vsqflux": "s21vsflux", "powershift": "powershift", "Spectrum": "spectrum or spectrum_2d",
          "Rabi": "rabi", "Ramsey": "ramsey", "T1": "t1", "SingleShot": "singleshot", "allxy_drag": "drag",
          "Opt_pi": "opt_pipulse", "Opt_delta": "delta"}


def names(words):
    words = list(words)
    return " and ".join(words) if len(words) < 3 else ", ".join(words[:-1]) + " and " + words[-1]


def record_kind(record):
    """What a record is, as far as its title, its sweep axes and its signal tell."""
    title = record.get("title")
    meta = record.get("meta")
    axes = meta.get("axis") if isinstance(meta, dict) else None
    other = meta.get("other") if isinstance(meta, dict) else None
    signal = other.get("signal") if isinstance(other, dict) else None
    swept = f"swept over {names(axes)}" if isinstance(axes, dict) and axes else "no sweep"
    if isinstance(signal, str):
        swept += f", signal {signal!r}"
    if not isinstance(title, str):
        return f"a record without a title ({swept})"
    if title in TITLES:
        return f"a record of {TITLES[title]} (title {title!r}, {swept})"
    return f"a record titled {title!r} ({swept})"


def check_kind(tool, record, which):
    """Ends the script, before anything is read or written, when the record is not one that the reading reads: the
    record of another of the experiments (by its title), or one without the sweep axes, the signal or the read qubits
    of the tool's experiment."""
    title, axes, signal = READS[tool]
    given = record if isinstance(record, dict) else {}
    made_by = TITLES.get(given.get("title"), tool) if isinstance(given.get("title"), str) else tool
    meta, data = given.get("meta"), given.get("data")
    other = meta.get("other") if isinstance(meta, dict) else None
    if (made_by == tool and isinstance(meta, dict) and isinstance(meta.get("axis"), dict)
            and all(a in meta["axis"] for a in axes) and isinstance(data, dict) and signal in data
            and isinstance(other, dict) and "qubits_read" in other):
        return
    what = record_kind(record) if isinstance(record, dict) else f"no record but {text_head(repr(record))}"
    sys.exit(f"{which} is {what}; the {tool} reading needs a record of {tool} (title {title!r}, swept over "
             f"{names(axes)}, signal {signal!r})")


def check_drag_sweep(record, which):
    """Ends the script, before anything is read or written, when a drag record's sweep holds no line to fit: the
    difference of the two pulse blocks (pulsePair 1 and 0) against two offsets lamb at least."""
    pairs, lambs = axis(record, "pulsePair"), axis(record, "lamb")
    if not (0 in pairs and 1 in pairs):
        sys.exit(f"{which} holds the pulse blocks pulsePair {pairs}; the drag reading needs both, pulsePair 0 and 1")
    if len(set(lambs)) < 2:
        sys.exit(f"{which} holds the offsets lamb {lambs}; the drag reading fits a line to them and needs two "
                 "different offsets at least")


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
        out[q] = (mx - my / slope if slope else None, slope)
    return out


def main(argv):
    if len(argv) < 3 or argv[1] not in ("rabi", "opt_pipulse", "drag"):
        sys.exit(__doc__)
    tool, given = argv[1], int(argv[2])
    server = Server()
    rid = given
    if "--task" in argv:
        status = server.call("task_status", given)
        rid = status.get("rid") if isinstance(status, dict) else None
        if type(rid) is not int or rid < 0:
            sys.exit(f"task {given} has no record id: task_status answered {status!r} (a record id is a whole number "
                     "from 0)")
    record = server.call("get_data_by_rid", rid)
    which = f"record {rid}" + (f" (of task {given})" if "--task" in argv else "")
    check_kind(tool, record, which)
    if tool == "drag":
        check_drag_sweep(record, which)
    write = "--write" in argv
    if tool == "drag":
        lambs = axis(record, "lamb")
        for q, (offset, slope) in drag_optimum(record).items():
            if offset is None:
                print(f"{q}: no optimum offset: the blocks' difference does not change with lamb (slope 0); nothing "
                      "written")
                continue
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
