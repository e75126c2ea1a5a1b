"""Readings of the records that calibrate the "R" gate after rabi: its
amplitude (rabi at the gate's width, then opt_pipulse) and its DRAG
coefficient (drag). See docs/calibration.md, "Calibrating the "R" gate after rabi".

    python3 examples/calibration_readings.py rabi|opt_pipulse|drag ID [--task] [--write]

reads record ID from the measurement server (RAZUD_HOST, RAZUD_PORT; default
127.0.0.1:2088; with --task, ID is a workflow tool's task id) and prints one
line per read qubit. With --write it also writes what it found to the
server: the new amplitude to gate.R.<qubit>.params.amp (rabi, opt_pipulse),
the DRAG coefficient plus the optimum offset to gate.R.<qubit>.params.beta
(drag), in the settings set that the gate plays (its "params", or the set
that its "default_type" names where it holds one: gate.R.<qubit>.<type>).
The gate's settings are read as its pulses play them: from that set, the
older name "freq" where it holds no "frequency", the gate library's
default where it holds neither. Each request waits at most RAZUD_REQUEST_TIMEOUT seconds (default
600) for the server, and an answer may take at most RAZUD_MAX_ANSWER_BYTES
bytes (default 64 MiB), read as the system's own clients read them. An
answer must carry its request's id.

It reads and checks everything before it writes anything. A reading it
cannot make ends it with status 1 and nothing written, each fault on one
line of its standard error: a record that the reading cannot read (another
experiment's, naming the kind of record the reading needs and the kind it
got, or one whose sweep or signal holds nothing to read); a qubit's reading
that the noise could have made (a curve without a turn or peak that stands
out of the noise, an optimum at or beyond the scan's edge, opt_pipulse's
curves that do not agree on the factor, a DRAG scan made before the
amplitude step, a DRAG slope within its noise: see the noise figures
below); a gate the server does not hold, or a value it plays that is
no number where the reading needs one; with --write, a record whose
pulses are not as wide as the gate it would write
(gate.R.<qubit>.params.width), or that does not hold their width
(meta.other.width), or whose pulses played other settings than the gate
plays (meta.other.R.<qubit> against gate.R.<qubit>.params: so the
second --write of one record, after the first changed the gate, is
refused); a record or task the server does not have.
Whatever the server or the link does wrong (its error, no answer in time,
a closed or reset link, an answer to another request, one too long, a
refused connection) ends it with status 1, on one line in the kind and
words of the system's own client. A command line it does not take (an
unknown flag, an id that is no whole number from 1) ends it with status 2
and its usage. Python's standard library only; its link to the server is
razud_client.py, which lies beside it.
"""
import argparse
import math
import os
import sys

# The link to the measurement server, in the file beside this one.
from razud_client import Server, ServerError, text_head, whole_number


class Refusal(str):
    """The words that refuse a qubit's reading, told apart from a value that the server holds (which may be a text
    too)."""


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

# The noise of what the readings read, at the experiments' 1024 shots a point (the calibration page's scans): about 0.016 on
# a population, 0.022 on the difference of two, and about 2% of the distance between the states on an averaged IQ
# point. Each reading is refused where the noise could have made it:
#  - rabi: a turn moves the IQ point by up to the distance between the states, some 50 times the point's noise, while
#    noise alone puts the farthest of 40 points about 2.5 times it from the first (5 times once in 1500 scans).
#    The noise is the scan's own scatter from point to point (the root mean square of its second differences over
#    root 6): on the calibration page's grid the curve bends by a quarter of the noise from one point to the next. The farthest
#    point must lie 10 scatters away; a scan too coarse for its curve to be told from its noise (fewer than about ten
#    points up to the turn) is refused with it.
#  - opt_pipulse: its curves swing between about 0 and 1 (the N = 5 curve over the scan, the N = 15 curve within the
#    reach of its peak), while noise alone lifts the highest of 101 points about 5 times the noise above the lowest.
#    Each curve's peak must stand 10 times the noise (0.16) above its lowest, and the N = 1 curve, whose top is broad,
#    lie within as much of its top at the factor read (an amplitude 12% off puts a second N = 5 peak in the scan, where
#    N = 15 peaks too and N = 1 lies 0.3 below its top).
#  - drag: the fitted slope's standard deviation is the noise of a difference over the root of the offsets' summed
#    squared deviations (0.00047 per 1e-10 s on the calibration page's 401 offsets, where the slope is about 0.017). A slope of
#    fewer than 4 of them is refused (noise alone gives as much once in 16000 fits): its sign and size are not
#    measured. Both blocks lie about the equator (0.5) when each "R" pulse turns the qubit by pi/2, and off it by
#    about pi/4 times the pulse's relative amplitude error otherwise: on the stand-in's demo chip their mean over the
#    calibration page's scan came to 0.496 to 0.515 after the amplitude step and to 0.387 to 0.428 before it (every qubit, four
#    seeds). A mean more than 3 times the noise of a population (0.048, an amplitude error of about 6%) from 0.5 shows
#    a scan made before the amplitude step, and is refused whatever the line: before it, most qubits' lines rise well
#    out of their noise to a zero 2e-10 s or so off (the optimum moves by about -0.13e-10 s per per cent of amplitude
#    error).
POPULATION_NOISE = 0.016
DIFFERENCE_NOISE = 0.022
TURN_OVER_SCATTER = 10
PEAK_OVER_NOISE = 10
SLOPE_OVER_NOISE = 4
BLOCKS_OFF_EQUATOR = 3 * POPULATION_NOISE
PIPULSE_REACH = 0.065  # the N = 15 curve peaks every 2/15 of the factor: its peak nearest the N = 5 peak lies within


def names(words):
    words = list(words)
    return " and ".join(words) if len(words) < 3 else ", ".join(words[:-1]) + " and " + words[-1]


def listed(numbers):
    """A list of numbers as Python prints it, cut to its ends past eight of them."""
    if len(numbers) <= 8:
        return str(list(numbers))
    return f"[{', '.join(map(str, numbers[:3]))}, ..., {numbers[-1]}] ({len(numbers)} values)"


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
    record of another of the experiments (by its title), or one not swept over the tool's experiment's axes alone, or
    without its signal or read qubits."""
    title, axes, signal = READS[tool]
    given = record if isinstance(record, dict) else {}
    made_by = TITLES.get(given.get("title"), tool) if isinstance(given.get("title"), str) else tool
    meta, data = given.get("meta"), given.get("data")
    other = meta.get("other") if isinstance(meta, dict) else None
    if (made_by == tool and isinstance(meta, dict) and isinstance(meta.get("axis"), dict)
            and set(meta["axis"]) == set(axes) and isinstance(data, dict) and signal in data
            and isinstance(other, dict) and "qubits_read" in other):
        return
    what = record_kind(record) if isinstance(record, dict) else f"no record but {text_head(repr(record))}"
    sys.exit(f"{which} is {what}; the {tool} reading needs a record of {tool} (title {title!r}, swept over "
             f"{names(axes)}, signal {signal!r})")


def real(x):
    """Whether x is a finite real number of JSON (not a truth value)."""
    if type(x) not in (int, float):
        return False
    try:
        return math.isfinite(x)
    except OverflowError:  # an integer past a float's range
        return False


def values(a):
    """A record's array as a flat list (complex values as complex) and its shape, or None when it is no array of
    numbers (a plain list is an array of one axis)."""
    if isinstance(a, list):
        return (a, [len(a)]) if all(real(x) for x in a) else None
    if not (isinstance(a, dict) and a.get("$t") == "array" and isinstance(a.get("v"), list)
            and isinstance(a.get("shape"), list) and all(type(n) is int and n >= 0 for n in a["shape"])
            and all(real(x) for x in a["v"])):
        return None
    v = a["v"]
    if a.get("dtype") == "complex":
        if len(v) % 2:
            return None
        v = [complex(v[2 * i], v[2 * i + 1]) for i in range(len(v) // 2)]
    return v, a["shape"]


def axis(record, name):
    return values(record["meta"]["axis"][name]["def"])[0]


def read_qubits(record):
    read = record["meta"]["other"]["qubits_read"]
    return list(read["v"] if isinstance(read, dict) else read)  # a tuple on the wire


def check_contents(tool, record, which):
    """Ends the script, before anything is read or written, when what the reading reads of the record is not there
    as it needs it: each sweep axis a list of numbers, the read qubits a list of names, and the signal an array of
    numbers whose shape is the sweep's axes, then one entry per read qubit."""
    _, _, signal = READS[tool]
    axes = record["meta"]["axis"]
    lengths = []
    for name, a in axes.items():
        found = values(a.get("def")) if isinstance(a, dict) else None
        if found is None or len(found[1]) != 1 or not found[0] or not all(real(x) for x in found[0]):
            sys.exit(f"{which} holds the axis {name} as {text_head(repr(a))}; the {tool} reading needs its values "
                     "in 'def', a list of finite numbers")
        lengths.append(len(found[0]))
    read = record["meta"]["other"]["qubits_read"]
    qubits = read.get("v") if isinstance(read, dict) else read
    if not (isinstance(qubits, list) and qubits and all(isinstance(q, str) for q in qubits)
            and len(set(qubits)) == len(qubits)):
        sys.exit(f"{which} names the read qubits {text_head(repr(read))}; the {tool} reading needs a list of "
                 "different qubit names")
    given = record["data"][signal]
    found = values(given)
    wanted = "complex" if signal == "iq_avg" else "real"
    complex_given = isinstance(given, dict) and given.get("dtype") == "complex"
    if found is None or (wanted == "complex") != complex_given:
        sys.exit(f"{which} holds its signal {signal!r} as {text_head(repr(given))}; the {tool} reading needs an "
                 f"array of finite {wanted} numbers")
    shape = lengths + [len(qubits)]
    if found[1] != shape:
        sys.exit(f"{which} holds its signal {signal!r} in the shape {found[1]}; its sweep over {names(axes)} and its "
                 f"{len(qubits)} read qubits make the shape {shape}")
    if len(found[0]) != math.prod(shape):
        sys.exit(f"{which} holds its signal {signal!r} of the shape {shape} in {len(found[0])} values, not "
                 f"{math.prod(shape)}")


def check_sweep(tool, record, which):
    """Ends the script, before anything is read or written, when the record's sweep holds nothing to read: rabi's
    amplitudes must rise from 0, three at least; opt_pipulse's pulse counts must hold 1, 5 and 15; a drag record needs
    both pulse blocks (pulsePair 1 and 0) and two offsets lamb at least for its line."""
    if tool == "rabi":
        amps = axis(record, "drive_amp")
        if not (len(amps) >= 3 and amps[0] == 0 and all(a < b for a, b in zip(amps, amps[1:]))):
            sys.exit(f"{which} holds the amplitudes drive_amp {listed(amps)}; the rabi reading measures from "
                     "amplitude 0 and needs three amplitudes at least, rising from 0")
    elif tool == "opt_pipulse":
        counts = axis(record, "N_list")
        if not all(n in counts for n in (1, 5, 15)):
            sys.exit(f"{which} holds the pulse counts N_list {listed(counts)}; the opt_pipulse reading needs N = 1, 5 "
                     "and 15")
    else:
        pairs, lambs = axis(record, "pulsePair"), axis(record, "lamb")
        if not (0 in pairs and 1 in pairs):
            sys.exit(f"{which} holds the pulse blocks pulsePair {listed(pairs)}; the drag reading needs both, "
                     "pulsePair 0 and 1")
        if len(set(lambs)) < 2:
            sys.exit(f"{which} holds the offsets lamb {listed(lambs)}; the drag reading fits a line to them and "
                     "needs two different offsets at least")


def signal_of(record, signal):
    """at(where, k): the signal of read qubit k at the sweep's point `where` ({axis: index}), whatever the order of
    the record's axes."""
    v, shape = values(record["data"][signal])
    order = list(record["meta"]["axis"])

    def at(where, k):
        flat = 0
        for name, n in zip(order, shape):
            flat = flat * n + where[name]
        return v[flat * shape[-1] + k]

    return at


def rabi_amplitude(record):
    """Per read qubit, the drive amplitude whose averaged IQ point lies farthest from the scan's first point
    (amplitude 0): the first extremum, where the two pulses make a pi turn, when the scan ends before twice that
    amplitude; or the words that refuse the reading."""
    amps = axis(record, "drive_amp")
    at = signal_of(record, "iq_avg")
    n = len(amps)
    out = {}
    for k, q in enumerate(read_qubits(record)):
        iq = [at({"drive_amp": i}, k) for i in range(n)]
        far = [abs(z - iq[0]) for z in iq]
        top = max(range(n), key=far.__getitem__)
        scatter = math.sqrt(sum(abs(iq[i - 1] - 2 * iq[i] + iq[i + 1]) ** 2 for i in range(1, n - 1)) / (6 * (n - 2)))
        if not far[top] > 0:
            out[q] = Refusal("its IQ point does not move from where it lies at amplitude 0: no turn of the qubit to "
                             "read")
        elif far[top] < TURN_OVER_SCATTER * scatter:
            out[q] = Refusal(f"its IQ point moves at most {far[top]:.3g} from where it lies at amplitude 0, "
                             f"{far[top] / scatter:.2g} times the scan's scatter from point to point ({scatter:.3g}); "
                             f"the rabi reading needs {TURN_OVER_SCATTER} times: no turn stands out of the noise, or "
                             "the scan is too coarse to tell its curve from it")
        elif top == n - 1:
            out[q] = Refusal(f"its IQ point lies farthest from where it lies at amplitude 0 at the scan's last "
                             f"amplitude, {amps[top]}: the turn may lie beyond the scan; scan to larger amplitudes")
        else:
            out[q] = amps[top]
    return out


def pipulse_factor(record):
    """Per read qubit, the amplitude factor where the curves of every N agree: the N = 15 peak nearest the N = 5 peak
    (within PIPULSE_REACH; the N = 15 curve peaks every 2/15 of the factor, and its highest point alone may be
    another of its peaks or noise at the scan's edge), where the broad N = 1 curve is at its top too; or the words
    that refuse the reading."""
    ns = axis(record, "N_list")
    factors = axis(record, "amp")
    at = signal_of(record, "population")
    nf = len(factors)
    edges = (min(factors), max(factors))
    out = {}
    for k, q in enumerate(read_qubits(record)):
        def curve(n):
            return [at({"N_list": ns.index(n), "amp": j}, k) for j in range(nf)]

        def flat(points, where):
            rise = max(points) - min(points)
            if rise < PEAK_OVER_NOISE * POPULATION_NOISE:
                return (f"the N = {where} rises {rise:.3g} above its lowest, within the noise of a population "
                        f"({POPULATION_NOISE}): the opt_pipulse reading needs a peak {PEAK_OVER_NOISE} times that")
            return None

        def disagree(one, best):
            drop = max(one) - one[best]
            if drop > PEAK_OVER_NOISE * POPULATION_NOISE:
                return (f"the N = 1 curve lies {drop:.2g} below its top at the factor {factors[best]}, where the N = 5 "
                        f"and N = 15 curves peak, more than {PEAK_OVER_NOISE} times the noise of a population: the "
                        "curves do not agree there (the N = 5 curve peaks twice in the scan when the amplitude is some "
                        "12% off); calibrate the amplitude with rabi again")
            return None

        five, fifteen = curve(5), curve(15)
        top = max(range(nf), key=five.__getitem__)
        near = [j for j in range(nf) if abs(factors[j] - factors[top]) <= PIPULSE_REACH]
        best = max(near, key=fifteen.__getitem__)
        read = (flat(five, "5 curve")
                  or (factors[top] in edges and f"the N = 5 curve peaks at the scan's edge (factor {factors[top]}): "
                      "the factor may lie beyond the scan; scan around it")
                  or flat([fifteen[j] for j in near], f"15 curve within {PIPULSE_REACH} of the N = 5 peak")
                  or (factors[best] in edges and f"the N = 15 peak nearest the N = 5 peak lies at the scan's edge "
                      f"(factor {factors[best]}): the factor may lie beyond the scan; scan around it")
                  or disagree(curve(1), best)
                  or factors[best])
        out[q] = Refusal(read) if isinstance(read, str) else read
    return out


def drag_optimum(record):
    """Per read qubit, (offset, slope): the zero of the straight line fitted (least squares) to P1(pulsePair 1) -
    P1(pulsePair 0) against the offset lamb, and the line's slope per second; or the words that refuse the reading:
    blocks that lie off the equator, a slope within its noise, a zero outside the scan."""
    pairs, lambs = axis(record, "pulsePair"), axis(record, "lamb")
    at = signal_of(record, "population")
    n = len(lambs)
    mx = sum(lambs) / n
    sxx = sum((x - mx) ** 2 for x in lambs)
    deviation = DIFFERENCE_NOISE / math.sqrt(sxx)  # of the slope
    out = {}
    for k, q in enumerate(read_qubits(record)):
        zero, one = ([at({"pulsePair": pairs.index(b), "lamb": j}, k) for j in range(n)] for b in (0, 1))
        mean = (sum(zero) + sum(one)) / (2 * n)
        if abs(mean - 0.5) > BLOCKS_OFF_EQUATOR:
            out[q] = Refusal(f"the blocks' populations average {mean:.3f} over the scan, not 0.5: each \"R\" pulse "
                             "turns the qubit by other than pi/2; calibrate its amplitude (rabi, then opt_pipulse) "
                             "before drag")
            continue
        d = [b - a for a, b in zip(zero, one)]
        my = sum(d) / n
        slope = sum((x - mx) * (y - my) for x, y in zip(lambs, d)) / sxx
        if abs(slope) < SLOPE_OVER_NOISE * deviation:
            out[q] = Refusal(f"the blocks' difference changes by {slope * 1e-10:.2g} per 1e-10 s of lamb, "
                             f"{abs(slope) / deviation:.2g} standard deviations ({deviation * 1e-10:.2g} per 1e-10 s, "
                             f"from {DIFFERENCE_NOISE} on each point): its sign and size are not measured; the drag "
                             f"reading needs {SLOPE_OVER_NOISE}")
            continue
        offset = mx - my / slope
        if not min(lambs) <= offset <= max(lambs):
            out[q] = Refusal(f"the blocks' difference crosses zero at {offset:.3e} s, outside the scan "
                             f"({min(lambs):.3e} to {max(lambs):.3e} s): scan around it")
            continue
        out[q] = (offset, slope)
    return out


# The settings of the "R" gate that its pulses play, as the gate library reads them from the settings set that the
# gate plays: each one's default where the set holds none, and the older name read in its place ("freq" for
# "frequency").
R_SETTINGS = {"frequency": (0.5, "freq"), "amp": (0.5, None), "width": (5e-09, None), "plateau": (0.0, None),
              "buffer": (0, None), "shape": ("cosPulse", None), "alpha": (1, None), "beta": (0, None),
              "delta": (0, None), "eps": (1, None), "channel": ("RF", None)}


def played_set(entry, q):
    """The tree key of the settings set that the "R" gate entry `entry` of qubit q plays, as the compiler chooses it,
    and the set: the one that its "default_type" names (absent: "default") where the entry holds it, else its
    "params"."""
    entry = entry if isinstance(entry, dict) else {}
    kind = entry.get("default_type", "default")
    under = kind if isinstance(kind, str) and kind in entry else "params"
    held = entry.get(under)
    return f"gate.R.{q}.{under}", held if isinstance(held, dict) else {}


def played(held, name):
    """Setting `name` of the "R" gate as its pulses play it from the settings set `held`."""
    default, older = R_SETTINGS[name]
    if name in held:
        return held[name]
    return held[older] if older in held else default


def read_as(held, name):
    """The key of the settings set `held` that setting `name` is read from: its older name where only that is held."""
    older = R_SETTINGS[name][1] if name in R_SETTINGS else None
    return older if name not in held and older in held else name


def played_gate(server, q):
    """The tree key of the settings set that qubit q's "R" gate plays, and the set (read from the server)."""
    return played_set(server.call("query", f"gate.R.{q}"), q)


# What each reading writes, and what it does with the value the server holds there: rabi overwrites it, opt_pipulse
# multiplies it by the factor (always), drag adds the offset to it (when it writes).
WRITES = {"rabi": ("amp", None), "opt_pipulse": ("amp", "multiplies it by the factor"),
          "drag": ("beta", "adds the optimum offset to it")}


def settings(server, tool, qubits, write):
    """Per read qubit, the key where the reading writes (gate.R.<qubit>.params.amp or .beta, in the settings set
    that the gate plays) and the value the gate plays there, or the words that refuse it: a gate the server does not
    hold (a qubit it does not have), or a value the reading computes with that is no number."""
    name, uses = WRITES[tool]
    needed = uses is not None and (tool != "drag" or write)
    out = {}
    for q in qubits:
        try:
            where, held = played_gate(server, q)
        except ServerError as e:
            if e.kind != "KeyError":
                raise
            out[q] = Refusal(f"the server holds no gate.R.{q} ({e.kind}: {e.message}): it has no such qubit or gate")
            continue
        key, value = f"{where}.{name}", played(held, name)
        if needed and not real(value):
            out[q] = Refusal(f"{key} is {text_head(repr(value))}; the {tool} reading {uses} and needs a number")
            continue
        out[q] = (key, value)
    return out


# What a reading writes of the pulses it measured, and what its value is worth with other pulses.
WIDTH_USES = {
    "rabi": ("the amplitude of", "the amplitude read turns the qubit with the record's pulses, not with the gate's"),
    "opt_pipulse": ("the corrected amplitude of",
                    "the factor read corrects the amplitude of the record's pulses, not of the gate's"),
    "drag": ("the DRAG coefficient of",
             "the optimum offset read cancels the phase error of the record's pulses, not of the gate's"),
}


def pulse_widths(server, tool, record, which, qubits):
    """--write: per read qubit, None when its "R" gate (gate.R.<qubit>.params.width, as it plays) plays pulses as wide
    as the record's (meta.other.width: rabi's one width, the width of each qubit's pulses by name for opt_pipulse and
    drag), or the words that refuse the reading. A record without its widths ends the script."""
    uses, worth = WIDTH_USES[tool]
    needs = f"the {tool} reading writes {uses} the record's pulses and needs their width"

    def shown(w):
        return "no pulse width" if w is None else f"the pulse width {text_head(repr(w))}"

    def wide(w):
        return real(w) and w > 0

    given = record["meta"]["other"].get("width")
    if tool == "rabi" and not wide(given):
        sys.exit(f"{which} holds {shown(given)} (meta.other.width); {needs}, a positive number of seconds, to tell "
                 "them from the gate's")
    if tool != "rabi" and not isinstance(given, dict):
        what = "no pulse widths" if given is None else f"the pulse widths {text_head(repr(given))}"
        sys.exit(f"{which} holds {what} (meta.other.width); {needs} by qubit, a positive number of seconds each, to "
                 "tell them from the gate's")
    out = {}
    for q in qubits:
        width = given if tool == "rabi" else given.get(q)
        if not wide(width):
            out[q] = Refusal(f"the record holds {shown(width)} (meta.other.width.{q}); {needs}, a positive number "
                             "of seconds, to tell them from the gate's")
            continue
        pulses = f"the {tool} reading writes {uses} pulses {width!r} s wide and needs"
        try:
            where, gate = played_gate(server, q)
        except ServerError as e:
            if e.kind != "KeyError":
                raise
            out[q] = Refusal(f"the server holds no gate.R.{q} ({e.kind}: {e.message}): {pulses} the width of the "
                             "gate it writes")
            continue
        key, held = f"{where}.width", played(gate, "width")
        if not real(held):
            out[q] = Refusal(f"{key} is {text_head(repr(held))}; {pulses} the gate's width, a number, to compare")
        elif not math.isclose(held, width, rel_tol=1e-9, abs_tol=0.0):
            again = f"measure rabi at width {held!r}" if tool == "rabi" else f"measure {tool} again"
            out[q] = Refusal(f"the record's pulses are {width!r} s wide, the gate's ({key}) {held!r} s: {worth}; "
                             f"{again}")
        else:
            out[q] = None
    return out


def same(held, played):
    """Whether the gate holds the setting the record's pulses played: numbers to rounding, anything else as it is."""
    if real(held) and real(played):
        return math.isclose(held, played, rel_tol=1e-9, abs_tol=0.0)
    return type(held) is type(played) and held == played


def pulse_settings(server, tool, record, which, qubits):
    """--write: per read qubit, None when its "R" gate (gate.R.<qubit>.params) plays every setting as the record's
    pulses played it beside their width (meta.other.R.<qubit>: shape, plateau, frequency, buffer, amplitude, DRAG
    coefficient, ...; a record's None, kept before records kept the defaults, is the gate library's default), or
    the words that refuse the reading, naming each setting that differs (by the key the gate reads it from) and both
    its values. The amplitude that opt_pipulse multiplies and the DRAG coefficient that drag adds to are among them:
    once written, the record's reading is refused. A record without its settings ends the script."""
    uses, worth = WIDTH_USES[tool]
    needs = f"the {tool} reading writes {uses} the record's pulses and needs their settings"
    given = record["meta"]["other"].get("R")
    if not isinstance(given, dict):
        what = "no pulse settings" if given is None else f"the pulse settings {text_head(repr(given))}"
        sys.exit(f"{which} holds {what} (meta.other.R); {needs} by qubit, to tell them from the gate's")
    written = WRITES[tool][0]
    out = {}
    for q in qubits:
        kept = given.get(q)
        if not (isinstance(kept, dict) and kept):
            what = "no pulse settings" if kept is None else f"the pulse settings {text_head(repr(kept))}"
            out[q] = Refusal(f"the record holds {what} (meta.other.R.{q}); {needs}, to tell them from the gate's")
            continue
        key, gate = played_gate(server, q)
        held = {k: played(gate, k) if k in R_SETTINGS else gate.get(k) for k in kept}
        # (A record made before records kept the defaults played holds None where the gate held no such key.)
        differ = [k for k, v in kept.items()
                  if not same(held[k], v) and not (v is None and k in R_SETTINGS and same(held[k], played({}, k)))]
        if not differ:
            out[q] = None
            continue
        shown = ", ".join(f"{key}.{read_as(gate, k)} {text_head(repr(held[k]))} (the record's "
                          f"{text_head(repr(kept[k]))})" for k in differ)
        once = (f"; a reading is written once, into the pulses it measured: the gate's {written} is no longer the "
                "one the record's pulses played" if written in differ else "")
        out[q] = Refusal(f"the gate's settings are not those the record's pulses played: {shown}: {worth}{once}; "
                         f"measure {tool} again")
    return out


def positive_id(text):
    """An id given on the command line: a whole number from 1."""
    value = whole_number(text)
    if value is None or value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number from 1 (a record id, or with --task a task id), "
                                         f"not {text!r}")
    return value


def arguments(argv):
    """The command line, argparse's way: an unknown or misspelt flag, a missing or bad id end the script with status 2,
    its usage and the words that name what was wrong."""
    parser = argparse.ArgumentParser(prog=os.path.basename(argv[0]), allow_abbrev=False,
                                     formatter_class=lambda prog: argparse.HelpFormatter(prog, width=120),
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("reading", choices=tuple(READS), metavar="|".join(READS), help="the reading to make")
    parser.add_argument("id", metavar="ID", type=positive_id, help="the record id (with --task, the task id)")
    parser.add_argument("--task", action="store_true", help="ID is a workflow tool's task id")
    parser.add_argument("--write", action="store_true", help="write what was read to the server")
    return parser.parse_args(argv[1:])


def fetch(server, given, task):
    """The record (of the task, with --task) and the words that name it."""
    rid = given
    try:
        if task:
            status = server.call("task_status", given)
            rid = status.get("rid") if isinstance(status, dict) else None
            if type(rid) is not int or rid < 0:
                sys.exit(f"task {given} has no record id: task_status answered {status!r} (a record id is a whole "
                         "number from 0)")
        record = server.call("get_data_by_rid", rid)
    except ServerError as e:
        if e.kind != "KeyError":
            raise
        what = f"task {given}" if e.method == "task_status" else f"record {rid}"
        sys.exit(f"{server.where} has no {what} ({e.method}: {e.kind}: {e.message})")
    return record, f"record {rid}" + (f" (of task {given})" if task else "")


def read(args):
    server = Server()
    record, which = fetch(server, args.id, args.task)
    tool = args.reading
    check_kind(tool, record, which)
    check_contents(tool, record, which)
    check_sweep(tool, record, which)
    found = {"rabi": rabi_amplitude, "opt_pipulse": pipulse_factor, "drag": drag_optimum}[tool](record)
    held = settings(server, tool, found, args.write)
    widths = ({} if not args.write else
              pulse_widths(server, tool, record, which, [q for q in found if not isinstance(held[q], Refusal)]))
    kept = ({} if not args.write else
            pulse_settings(server, tool, record, which, [q for q in widths if widths[q] is None]))
    refused = [f"{q} of {which}: {why}" for q in found for why in (found[q], held[q], widths.get(q), kept.get(q))
               if isinstance(why, Refusal)]
    if refused:
        sys.exit("\n".join(refused))
    for q, value in found.items():
        if tool == "drag":
            offset, slope = value
            line = f"{q}: optimum offset {offset:.3e} s (slope {slope * 1e-10:.4f} per 1e-10 s)"
            key, new = held[q][0], held[q][1] + offset if args.write else None
        else:
            amp = value if tool == "rabi" else held[q][1] * value
            line = f"{q}: amplitude {amp:.5g}" + ("" if tool == "rabi" else f" (factor {value:.3f})")
            key, new = held[q][0], amp
        if args.write:
            server.call("update", key, new)
            line += f"; wrote {key}" + (f" = {new:.4e}" if tool == "drag" else "")
        print(line)


def main(argv):
    args = arguments(argv)
    try:
        read(args)
    except ServerError as e:
        sys.exit(str(e))
    except (OSError, ValueError, RuntimeError) as e:
        # What the link or the server did wrong, in the client's kind and words, on one line.
        sys.exit(f"{type(e).__name__}: {e}")


if __name__ == "__main__":
    main(sys.argv)
