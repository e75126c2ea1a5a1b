// examples/calibration_readings.py reads and checks everything before it
// writes anything: a reading it cannot make (a record of another kind, a
// sweep that holds nothing to read, a curve the noise could have made, a
// setting it needs that the server does not hold or that is no number, an
// id the server does not have) ends it with status 1, each fault on one
// line, and nothing is written; a command line it does not take ends it
// with status 2 and its usage. The records are served by a fake server in
// the script's own process; docs/calibration.md quotes the script's words.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/python_run.hpp"
#include "support/run_program.hpp"

namespace {

const std::string kExamples = std::string(KORVENDAL_SOURCE_DIR) + "/examples";
const std::string kScript = kExamples + "/calibration_readings.py";

// Records as the experiments make them, cut to what the readings look at,
// and a server that holds one record (id 12), one task (id 7, whose record
// is 12) and the tree `TREE` (or the one given). `run(argv, record, tree)`
// runs the script's main in this process and writes what came of it: the
// exit status ("traceback" for an exception that escaped), what it printed
// on each stream, and the requests that went out, each field ended by a
// record separator.
const std::string kHarness = R"py(
import contextlib, io, math, random, sys
import calibration_readings as script

def array(v, shape, dtype='real'):
    if dtype == 'complex':
        v = [x for z in v for x in (z.real, z.imag)]
    return {'$t': 'array', 'dtype': dtype, 'shape': shape, 'v': v}
def record(title, signal, axes, v, qubits, dtype='real'):
    return {'title': title, 'data': {signal: array(v, [len(d) for d in axes.values()] + [len(qubits)], dtype)},
            'meta': {'axis': {a: {'def': d} for a, d in axes.items()},
                     'other': {'qubits_read': {'$t': 'tuple', 'v': list(qubits)}, 'signal': signal}}}
# A record of one qubit, Q0, with that title, those sweep axes (each of two values, in Python) and that signal (its
# data all zero).
def kind(title, axes, signal, points=2):
    return {'title': title, 'data': {signal: [0.0] * points},
            'meta': {'axis': {a: {'def': [0, 1]} for a in axes},
                     'other': {'qubits_read': ['Q0'], 'signal': signal}}}
# Noise of that size, the same on every run.
def scatter(seed, size):
    r = random.Random(seed)
    return lambda: r.gauss(0, size)
AMPS = [i / 100 for i in range(41)]
# The averaged IQ point of a qubit that makes a pi turn at amplitude 0.2 (the demo chip's states, without noise).
def turn(a):
    return 0.04 + 0.056j * (1 - math.cos(math.pi * a / 0.2)) / 2
# A qubit's "R" gate in TREE, and what a record keeps of it beside the width: each setting that its pulses played,
# by qubit (but those `swept`).
GATE = {'shape': 'coshPulse', 'plateau': 0.0, 'frequency': 4520300000.0, 'buffer': 3e-08, 'amp': 0.25, 'beta': 0.0,
        'alpha': 1, 'delta': 0, 'eps': 1, 'channel': 'RF', 'width': 2e-08}
def played(qubits, swept=()):
    return {q: {k: v for k, v in GATE.items() if k != 'width' and k not in swept} for q in qubits}
# Its pulses are as wide as the gate's in TREE unless `width` says otherwise, and played its other settings.
def rabi(amps, iq, qubits=('Q0',), width=2e-08):
    r = record('Rabi', 'iq_avg', {'drive_amp': amps}, [iq(a) for a in amps for q in qubits], qubits, 'complex')
    r['meta']['other']['width'] = width
    r['meta']['other']['R'] = played(qubits, ('amp',))
    return r
FACTORS = [0.75 + j * 0.005 for j in range(101)]
# The population after n pairs of pulses of an amplitude 2% short, at the factor f.
def peaks(n, f):
    return math.sin(n * math.pi * f * 1.02 / 2) ** 2
# opt_pipulse's and drag's records hold each qubit's pulse width by name: as wide as the gate's in TREE unless
# `width` (one for every qubit, or a mapping by qubit) says otherwise; and the other settings their pulses played.
def widths(r, qubits, width):
    r['meta']['other']['width'] = width if isinstance(width, dict) else {q: width for q in qubits}
    r['meta']['other']['R'] = played(qubits)
    return r
# The record with those entries of meta.other set as given (None: taken out).
def other(r, **entries):
    for k, v in entries.items():
        r['meta']['other'].pop(k, None) if v is None else r['meta']['other'].__setitem__(k, v)
    return r
def pipulse(p, counts=(1, 5, 15), qubits=('Q0',), width=2e-08):
    return widths(record('Opt_pi', 'population', {'N_list': list(counts), 'amp': FACTORS},
                         [p(n, f) for n in counts for f in FACTORS for q in qubits], qubits), qubits, width)
LAMBS = [round(-2e-10 + i * 2e-12, 14) for i in range(401)]
# Both blocks about `mean`, their difference diff(lamb).
def drag(diff, mean=0.5, lambs=LAMBS, qubits=('Q0',), width=2e-08):
    return widths(record('allxy_drag', 'population', {'pulsePair': [0, 1], 'lamb': lambs},
                         [mean + s * diff(x) / 2 for s in (-1, 1) for x in lambs for q in qubits], qubits),
                  qubits, width)
def line(slope, zero=1.67e-10):  # slope per 1e-10 s
    return lambda x: slope * 1e10 * (x - zero)
TREE = {f'gate.R.{q}.params.{k}': v for q in ('Q0', 'Q1') for k, v in GATE.items()}
# TREE with q's "R" entry naming its settings set 'alt' (default_type), which holds GATE, and 'params' those given.
def alt(q, **params):
    tree = {k: v for k, v in TREE.items() if not k.startswith(f'gate.R.{q}.')}
    tree.update({f'gate.R.{q}.alt.{k}': v for k, v in GATE.items()})
    tree[f'gate.R.{q}.default_type'] = 'alt'
    tree.update({f'gate.R.{q}.params.{k}': v for k, v in params.items()})
    return tree
# The tree without those keys, and with those set.
def tree(leave=(), **given):
    return dict({k: v for k, v in TREE.items() if k not in leave}, **given)
# The tree as the last run left it.
LAST = {}

def run(argv, rec, tree=TREE, rid=12):
    tree = dict(tree)
    asked = []
    class Server:
        where = 'the razud server at 127.0.0.1:2088'
        def call(self, method, *args):
            asked.append(method)
            if method == 'task_status':
                if args[0] != 7:
                    raise script.ServerError(method, 'KeyError', str(args[0]))
                return {'status': 'finished', 'rid': rid}
            if method == 'get_data_by_rid':
                if args[0] != 12:
                    raise script.ServerError(method, 'KeyError', str(args[0]))
                return rec
            if method == 'query':
                below = {}
                for k, v in tree.items():
                    if k.startswith(args[0] + '.'):
                        *path, last = k[len(args[0]) + 1:].split('.')
                        at = below
                        for name in path:
                            at = at.setdefault(name, {})
                        at[last] = v
                if args[0] not in tree and below:
                    return below
                if args[0] not in tree:
                    raise script.ServerError(method, 'KeyError', repr(args[0]))
                if isinstance(tree[args[0]], Exception):
                    raise script.ServerError(method, type(tree[args[0]]).__name__, str(tree[args[0]]))
                return tree[args[0]]
            if method == 'update':
                tree[args[0]] = args[1]
                return None
            raise AssertionError('asked for ' + method)
    script.Server = Server
    global LAST
    LAST = tree
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            script.main(['calibration_readings.py'] + argv)
            code = 0
        except SystemExit as e:
            code = e.code
        except BaseException as e:
            code = 'traceback'
            err.write(f'{type(e).__name__}: {e}\n')
    if isinstance(code, str) and code != 'traceback':
        err.write(code + '\n')  # as the interpreter writes it, with status 1
        code = 1
    sys.stdout.write(f'{code}\x1e{out.getvalue()}\x1e{err.getvalue()}\x1e{" ".join(asked)}\x1e')
)py";

struct Outcome {
  std::string code;   // the exit status
  std::string out;    // printed, on each stream
  std::string err;
  std::string asked;  // the requests, by method
};

// What came of each call `run(...)`, given as the text inside the
// parentheses, all in one run of Debian's python3.
std::vector<Outcome> run_cases(const std::vector<std::string>& calls) {
  std::string code = "import sys\nsys.path.insert(0, " + base::repr_text(kExamples) + ")\n" + kHarness;
  for (const auto& call : calls) code += "run(" + call + ")\n";
  const std::string printed = kvtest::run_python(code);
  std::vector<std::string> fields;
  for (std::size_t at = 0, end; (end = printed.find('\x1e', at)) != std::string::npos; at = end + 1)
    fields.push_back(printed.substr(at, end - at));
  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
    outcomes.push_back({fields[i], fields[i + 1], fields[i + 2], fields[i + 3]});
  return outcomes;
}

// The calibration page's text with its line breaks and runs of spaces as one
// space.
std::string page_words() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/docs/calibration.md");
  std::stringstream text;
  text << in.rdbuf();
  return std::regex_replace(text.str(), std::regex(R"(\s+)"), " ");
}

struct Case {
  std::string call;  // the arguments of run(...)
  std::string code;
  std::string out;
  std::string err;
  std::string asked;
    bool quoted = false;  // the calibration page quotes err, as it is
};

void expect_cases(const std::vector<Case>& cases) {
  std::vector<std::string> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto outcomes = run_cases(calls);
  ASSERT_EQ(outcomes.size(), cases.size());
    const std::string page = page_words();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.call);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.asked, c.asked);
    if (c.quoted) {
            EXPECT_NE(page.find(c.err.substr(0, c.err.size() - 1)), std::string::npos)
          << "docs/calibration.md does not quote it";
    }
  }
}

}  // namespace

// A reading given a record it cannot read ends the script before anything is
// written, naming the kind of record the reading needs and the kind it got:
// by the record's title (delta's record is swept over the axes of
// opt_pipulse's), its sweep axes and its signal. A record of the reading's
// axes and signal under a title of the lab's own is read.
TEST(ReadingsScript, ARecordOfAnotherKindIsNamedAndNothingIsWritten) {
  const std::string needs_drag =
      "the drag reading needs a record of drag (title 'allxy_drag', swept over pulsePair and lamb, signal "
      "'population')\n";
  const std::string needs_rabi =
      "the rabi reading needs a record of rabi (title 'Rabi', swept over drive_amp, signal 'iq_avg')\n";
  expect_cases({
      {"['drag', '12', '--write'], kind('T1', ['delay'], 'population')", "1", "",
       "record 12 is a record of t1 (title 'T1', swept over delay, signal 'population'); " + needs_drag,
       "get_data_by_rid", true},
      {"['drag', '7', '--write', '--task'], kind('Rabi', ['drive_amp'], 'iq_avg')", "1", "",
       "record 12 (of task 7) is a record of rabi (title 'Rabi', swept over drive_amp, signal 'iq_avg'); " +
           needs_drag,
       "task_status get_data_by_rid"},
      {"['opt_pipulse', '12', '--write'], kind('Opt_delta', ['N_list', 'amp'], 'population')", "1", "",
       "record 12 is a record of delta (title 'Opt_delta', swept over N_list and amp, signal 'population'); the "
       "opt_pipulse reading needs a record of opt_pipulse (title 'Opt_pi', swept over N_list and amp, signal "
       "'population')\n",
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], kind('Spectrum', ['bias', 'freq'], 'iq_avg')", "1", "",
       "record 12 is a record of spectrum or spectrum_2d (title 'Spectrum', swept over bias and freq, signal "
       "'iq_avg'); " + needs_rabi,
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], kind('Rabi', ['drive_amp'], 'population')", "1", "",
       "record 12 is a record of rabi (title 'Rabi', swept over drive_amp, signal 'population'); " + needs_rabi,
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], kind('mine', ['power', 'freq', 'bias'], 'S')", "1", "",
       "record 12 is a record titled 'mine' (swept over power, freq and bias, signal 'S'); " + needs_rabi,
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], {'data': {}}", "1", "",
       "record 12 is a record without a title (no sweep); " + needs_rabi, "get_data_by_rid"},
      {"['rabi', '12', '--write'], 'abc'", "1", "",
       "record 12 is no record but 'abc'; " + needs_rabi, "get_data_by_rid"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), title='mine')", "0",
       "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
  });
}

// rabi --write writes the amplitude of the record's pulses into the gate:
// only into a gate whose pulses are as wide (to rounding). A record of
// pulses of another width, or one that does not say their width, is refused
// naming both widths, before anything is written; so is a gate whose width
// the server does not hold as a number. Without --write the reading is
// printed as the record gives it.
TEST(ReadingsScript, RabiWritesOnlyIntoAGateOfItsPulsesWidth) {
  const std::string needs = "the rabi reading writes the amplitude of pulses 2e-08 s wide and needs ";
  const std::string no_width =
      " (meta.other.width); the rabi reading writes the amplitude of the record's pulses and needs their width, a "
      "positive number of seconds, to tell them from the gate's\n";
  expect_cases({
      {"['rabi', '12', '--write'], rabi(AMPS, turn, width=3e-08)", "1", "",
       "Q0 of record 12: the record's pulses are 3e-08 s wide, the gate's (gate.R.Q0.params.width) 2e-08 s: the "
       "amplitude read turns the qubit with the record's pulses, not with the gate's; measure rabi at width 2e-08\n",
       "get_data_by_rid query query", true},
      {"['rabi', '12'], rabi(AMPS, turn, width=3e-08)", "0", "Q0: amplitude 0.2\n", "", "get_data_by_rid query"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn, width=2e-08 * (1 + 1e-12))", "0",
       "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
      // Each qubit's gate is asked; every fault is told.
      {"['rabi', '12', '--write'], rabi(AMPS, turn, ('Q0', 'Q1'), width=1e-08), "
       "dict(TREE, **{'gate.R.Q1.params.width': 1e-08})",
       "1", "",
       "Q0 of record 12: the record's pulses are 1e-08 s wide, the gate's (gate.R.Q0.params.width) 2e-08 s: the "
       "amplitude read turns the qubit with the record's pulses, not with the gate's; measure rabi at width 2e-08\n",
       "get_data_by_rid query query query query query"},
      // A gate without a width plays the gate library's default.
      {"['rabi', '12', '--write'], rabi(AMPS, turn), {'gate.R.Q0.params.amp': 0.25}", "1", "",
       "Q0 of record 12: the record's pulses are 2e-08 s wide, the gate's (gate.R.Q0.params.width) 5e-09 s: the "
       "amplitude read turns the qubit with the record's pulses, not with the gate's; measure rabi at width 5e-09\n",
       "get_data_by_rid query query"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn), dict(TREE, **{'gate.R.Q0.params.width': True})", "1", "",
       "Q0 of record 12: gate.R.Q0.params.width is True; " + needs + "the gate's width, a number, to compare\n",
       "get_data_by_rid query query"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), meta={'axis': {'drive_amp': {'def': AMPS}}, "
       "'other': {'qubits_read': ['Q0'], 'signal': 'iq_avg'}})",
       "1", "", "record 12 holds no pulse width" + no_width, "get_data_by_rid query"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn, width=0.0)", "1", "",
       "record 12 holds the pulse width 0.0" + no_width, "get_data_by_rid query"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn, width='2e-08')", "1", "",
       "record 12 holds the pulse width '2e-08'" + no_width, "get_data_by_rid query"},
  });
}

// opt_pipulse --write and drag --write write what they read of the record's
// pulses, which the record holds by qubit (meta.other.width.<qubit>), only
// into a gate whose pulses are as wide: the others are refused naming both
// widths, before anything is written, as are a record without its widths and
// a gate whose width the server does not hold. Without --write the reading is
// printed as the record gives it.
TEST(ReadingsScript, OptPipulseAndDragWriteOnlyIntoAGateOfTheirPulsesWidth) {
  const std::string pipulse_needs =
      "the opt_pipulse reading writes the corrected amplitude of the record's pulses and needs their width";
  const std::string drag_needs = "the drag reading writes the DRAG coefficient of the record's pulses and needs their width";
  expect_cases({
      {"['opt_pipulse', '12', '--write'], pipulse(peaks, width=3e-08)", "1", "",
       "Q0 of record 12: the record's pulses are 3e-08 s wide, the gate's (gate.R.Q0.params.width) 2e-08 s: the "
       "factor read corrects the amplitude of the record's pulses, not of the gate's; measure opt_pipulse again\n",
       "get_data_by_rid query query"},
      // Each qubit's pulses against its own gate.
      {"['drag', '12', '--write'], drag(line(0.017), qubits=('Q0', 'Q1'), width={'Q0': 2e-08, 'Q1': 3e-08})", "1",
       "",
       "Q1 of record 12: the record's pulses are 3e-08 s wide, the gate's (gate.R.Q1.params.width) 2e-08 s: the "
       "optimum offset read cancels the phase error of the record's pulses, not of the gate's; measure drag again\n",
       "get_data_by_rid query query query query query", true},
      {"['drag', '12', '--write'], drag(line(0.017), width=1e-08), dict(TREE, **{'gate.R.Q0.params.width': 1e-08})",
       "0", "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s); wrote gate.R.Q0.params.beta = 1.6700e-10\n", "",
       "get_data_by_rid query query query update"},
      {"['drag', '12'], drag(line(0.017), width=3e-08)", "0", "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s)\n",
       "", "get_data_by_rid query"},
      {"['opt_pipulse', '12'], pipulse(peaks, width=3e-08)", "0", "Q0: amplitude 0.245 (factor 0.980)\n", "",
       "get_data_by_rid query"},
      // A record made without its widths, or with one width for all qubits.
      {"['opt_pipulse', '12', '--write'], other(pipulse(peaks), width=None)", "1", "",
       "record 12 holds no pulse widths (meta.other.width); " + pipulse_needs +
           " by qubit, a positive number of seconds each, to tell them from the gate's\n",
       "get_data_by_rid query"},
      {"['drag', '12', '--write'], other(drag(line(0.017)), width=2e-08)", "1", "",
       "record 12 holds the pulse widths 2e-08 (meta.other.width); " + drag_needs +
           " by qubit, a positive number of seconds each, to tell them from the gate's\n",
       "get_data_by_rid query"},
      // A qubit whose gate held no width when the record was made.
      {"['drag', '12', '--write'], drag(line(0.017), qubits=('Q0', 'Q1'), width={'Q0': 2e-08, 'Q1': None})", "1", "",
       "Q1 of record 12: the record holds no pulse width (meta.other.width.Q1); " + drag_needs +
           ", a positive number of seconds, to tell them from the gate's\n",
       "get_data_by_rid query query query query"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks, width={'Q0': -2e-08})", "1", "",
       "Q0 of record 12: the record holds the pulse width -2e-08 (meta.other.width.Q0); " + pipulse_needs +
           ", a positive number of seconds, to tell them from the gate's\n",
       "get_data_by_rid query"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), {'gate.R.Q0.params.amp': 0.25}", "1", "",
       "Q0 of record 12: the record's pulses are 2e-08 s wide, the gate's (gate.R.Q0.params.width) 5e-09 s: the "
       "factor read corrects the amplitude of the record's pulses, not of the gate's; measure opt_pipulse again\n",
       "get_data_by_rid query query"},
  });
}

// --write writes what was read of the record's pulses only into a gate that
// plays them as they played: each setting that the record keeps of them
// (meta.other.R.<qubit>: shape, plateau, frequency, buffer, the amplitude
// and DRAG coefficient they played, ...) must be the gate's, to rounding; a
// gate that differs is refused naming each setting that differs and both
// its values, before anything is written. So the second --write of one
// opt_pipulse or drag record, into a gate whose amplitude or DRAG
// coefficient the first wrote, is refused: its reading is written once.
// rabi's pulses played the sweep's amplitudes, so its record keeps no
// amplitude of the gate: it writes the same amplitude again.
TEST(ReadingsScript, AReadingIsWrittenOnlyIntoThePulsesItMeasuredAndOnce) {
  const std::string rabi_worth =
      ": the amplitude read turns the qubit with the record's pulses, not with the gate's; measure rabi again\n";
  const std::string differ = "Q0 of record 12: the gate's settings are not those the record's pulses played: ";
  std::vector<Case> cases;
  // A 20-ns cosh record written into a gate that is no longer cosh, or plays another plateau, frequency, buffer.
  for (const auto& [key, value, shown, recorded] :
       std::vector<std::array<std::string, 4>>{{"shape", "'cosPulse'", "'cosPulse'", "'coshPulse'"},
                                               {"plateau", "1e-08", "1e-08", "0.0"},
                                               {"frequency", "4540300000.0", "4540300000.0", "4520300000.0"},
                                               {"buffer", "0", "0", "3e-08"},
                                               {"alpha", "2", "2", "1"},
                                               {"channel", "None", "None", "'RF'"}}) {
    cases.push_back({"['rabi', '12', '--write'], rabi(AMPS, turn), dict(TREE, **{'gate.R.Q0.params." + key +
                         "': " + value + "})",
                     "1", "", differ + "gate.R.Q0.params." + key + " " + shown + " (the record's " + recorded + ")" +
                                  rabi_worth,
                     "get_data_by_rid query query query", key == "shape"});
  }
  const std::string pipulse_once =
      ": the factor read corrects the amplitude of the record's pulses, not of the gate's; a reading is written once, "
      "into the pulses it measured: the gate's amp is no longer the one the record's pulses played; measure "
      "opt_pipulse again\n";
  const std::string drag_once =
      ": the optimum offset read cancels the phase error of the record's pulses, not of the gate's; a reading is "
      "written once, into the pulses it measured: the gate's beta is no longer the one the record's pulses played; "
      "measure drag again\n";
  cases.insert(cases.end(), {
      // Every setting that differs, each with both values; a key that the gate no longer holds plays the gate
      // library's default (buffer 0), and one whose default is the record's (eps 1) does not differ.
      {"['rabi', '12', '--write'], rabi(AMPS, turn), {k: v for k, v in dict(TREE, **{'gate.R.Q0.params.shape': "
       "'cosPulse', 'gate.R.Q0.params.plateau': 1e-08}).items() if k not in ('gate.R.Q0.params.eps', "
       "'gate.R.Q0.params.buffer')}",
       "1", "",
       differ + "gate.R.Q0.params.shape 'cosPulse' (the record's 'coshPulse'), gate.R.Q0.params.plateau 1e-08 (the "
                "record's 0.0), gate.R.Q0.params.buffer 0 (the record's 3e-08)" + rabi_worth,
       "get_data_by_rid query query query"},
      // Settings equal to rounding, or none on both sides, are the pulses' own.
      {"['rabi', '12', '--write'], other(rabi(AMPS, turn), R={'Q0': dict(played(['Q0'], ('amp',))['Q0'], eps=None, "
       "frequency=4520300000.0 * (1 + 1e-12), delta=0.0)}), {k: v for k, v in TREE.items() if k != "
       "'gate.R.Q0.params.eps'}",
       "0", "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
      // opt_pipulse and drag, --write twice from one record: the second is refused.
      {"['opt_pipulse', '12', '--write'], pipulse(peaks)", "0",
       "Q0: amplitude 0.245 (factor 0.980); wrote gate.R.Q0.params.amp\n", "",
       "get_data_by_rid query query query update"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), LAST", "1", "",
       differ + "gate.R.Q0.params.amp 0.245 (the record's 0.25)" + pipulse_once, "get_data_by_rid query query query",
       true},
      {"['drag', '12', '--write'], drag(line(0.017))", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s); wrote gate.R.Q0.params.beta = 1.6700e-10\n", "",
       "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], drag(line(0.017)), LAST", "1", "",
       differ + "gate.R.Q0.params.beta 1.6700000000000017e-10 (the record's 0.0)" + drag_once, "get_data_by_rid query query query"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn), dict(TREE, **{'gate.R.Q0.params.amp': 0.2})", "0",
       "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
      // Each qubit against its own gate; without --write the reading is printed as the record gives it.
      {"['drag', '12', '--write'], drag(line(0.017), qubits=('Q0', 'Q1')), dict(TREE, **{'gate.R.Q1.params.amp': "
       "0.2})",
       "1", "",
       "Q1 of record 12: the gate's settings are not those the record's pulses played: gate.R.Q1.params.amp 0.2 (the "
       "record's 0.25): the optimum offset read cancels the phase error of the record's pulses, not of the gate's; "
       "measure drag again\n",
       "get_data_by_rid query query query query query query"},
      {"['drag', '12'], drag(line(0.017)), dict(TREE, **{'gate.R.Q0.params.amp': 0.2})", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s)\n", "", "get_data_by_rid query"},
      // A record made without the settings, or without a qubit's.
      {"['rabi', '12', '--write'], other(rabi(AMPS, turn), R=None)", "1", "",
       "record 12 holds no pulse settings (meta.other.R); the rabi reading writes the amplitude of the record's "
       "pulses and needs their settings by qubit, to tell them from the gate's\n",
       "get_data_by_rid query query"},
      {"['drag', '12', '--write'], other(drag(line(0.017), qubits=('Q0', 'Q1')), R=played(['Q0']))", "1", "",
       "Q1 of record 12: the record holds no pulse settings (meta.other.R.Q1); the drag reading writes the DRAG "
       "coefficient of the record's pulses and needs their settings, to tell them from the gate's\n",
       "get_data_by_rid query query query query query"},
  });
  expect_cases(cases);
}

// The gate is read as its pulses play it, and written where it plays: an
// entry whose default_type names a settings set it holds ('alt') is read and
// written there, whatever its "params" hold; a set without "frequency" plays
// the older "freq", and one without a setting the gate library's default
// (delta 0). A record made before records kept the defaults holds None for
// a setting the gate held none of: the default is what it played.
TEST(ReadingsScript, AReadingReadsAndWritesTheGateAsItPlays) {
  const std::string differ = "Q0 of record 12: the gate's settings are not those the record's pulses played: ";
  const std::string drag_wrote =
      "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s); wrote gate.R.Q0.params.beta = 1.6700e-10\n";
  const std::string drag_worth =
      ": the optimum offset read cancels the phase error of the record's pulses, not of the gate's; measure drag "
      "again\n";
  const std::string old_record = "other(drag(line(0.017)), R={'Q0': dict(played(['Q0'])['Q0'], delta=None)})";
  expect_cases({
      // The 'alt' set plays: written there, "params" (another amplitude and width) neither read nor written.
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), alt('Q0', amp=0.5, width=3e-08)", "0",
       "Q0: amplitude 0.245 (factor 0.980); wrote gate.R.Q0.alt.amp\n", "", "get_data_by_rid query query query update"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn), alt('Q0', shape='coshPulse')", "0",
       "Q0: amplitude 0.2; wrote gate.R.Q0.alt.amp\n", "", "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], drag(line(0.017)), alt('Q0', width=3e-08)", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s); wrote gate.R.Q0.alt.beta = 1.6700e-10\n", "",
       "get_data_by_rid query query query update"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn, width=3e-08), alt('Q0', width=3e-08)", "1", "",
       "Q0 of record 12: the record's pulses are 3e-08 s wide, the gate's (gate.R.Q0.alt.width) 2e-08 s: the "
       "amplitude read turns the qubit with the record's pulses, not with the gate's; measure rabi at width 2e-08\n",
       "get_data_by_rid query query"},
      // A gate that holds the older "freq": its frequency is that; moved by 20 MHz, the reading is refused by it.
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), tree(['gate.R.Q0.params.frequency'], "
       "**{'gate.R.Q0.params.freq': 4520300000.0})",
       "0", "Q0: amplitude 0.245 (factor 0.980); wrote gate.R.Q0.params.amp\n", "",
       "get_data_by_rid query query query update"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), tree(['gate.R.Q0.params.frequency'], "
       "**{'gate.R.Q0.params.freq': 4540300000.0})",
       "1", "",
       differ + "gate.R.Q0.params.freq 4540300000.0 (the record's 4520300000.0): the factor read corrects the "
                "amplitude of the record's pulses, not of the gate's; measure opt_pipulse again\n",
       "get_data_by_rid query query query"},
      // A gate without delta plays 0, the record's; so does one where 0 is written, also for a record of None.
      {"['drag', '12', '--write'], drag(line(0.017)), tree(['gate.R.Q0.params.delta'])", "0", drag_wrote, "",
       "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], " + old_record + ", tree(['gate.R.Q0.params.delta'])", "0", drag_wrote, "",
       "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], " + old_record + ", TREE", "0", drag_wrote, "",
       "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], " + old_record + ", tree(**{'gate.R.Q0.params.delta': 1e6})", "1", "",
       differ + "gate.R.Q0.params.delta 1000000.0 (the record's None)" + drag_worth,
       "get_data_by_rid query query query"},
  });
}

// With --task, the record id that task_status answers for the task is a
// whole number from 0: a task without one (not ended, or a server that
// answers -1 or True) ends the script in words naming the task, before any
// record is asked for.
TEST(ReadingsScript, ATasksRecordIdIsAWholeNumberFromZero) {
  std::vector<Case> cases;
  for (const std::string rid : {"None", "-1", "True", "2.0"}) {
    cases.push_back({"['rabi', '7', '--task'], rabi(AMPS, turn), rid=" + rid, "1", "",
                     std::string("task 7 has no record id: task_status answered {'status': 'finished', 'rid': ") +
                         rid + "} (a record id is a whole number from 0)\n",
                     "task_status"});
  }
  expect_cases(cases);
}

// Every fault of the table ends the script with status 1 and one line per
// fault on its standard error, before anything is written (no update goes
// out); none is a traceback. What it cannot make of a record: a sweep that
// holds nothing to read, a curve whose turn or peak does not stand out of
// its noise or lies at the scan's edge, opt_pipulse's curves that do not
// agree, DRAG blocks off the equator (a scan made before the amplitude
// step), a DRAG line whose slope is within its noise or whose zero lies
// outside the scan, a record whose signal is not the array its sweep makes.
// What it cannot make of the server: a qubit it holds no key of, a value
// that is no number where the reading computes with it, a record or task
// it does not have, its error.
TEST(ReadingsScript, AReadingItCannotMakeIsRefusedAndNothingIsWritten) {
  const std::string of = "Q0 of record 12: ";
  const std::string needs_rabi =
      "the rabi reading needs a record of rabi (title 'Rabi', swept over drive_amp, signal 'iq_avg')\n";
  const std::string beyond = ": the factor may lie beyond the scan; scan around it\n";
  expect_cases({
            // The readings of the calibration page's procedure, without noise.
      {"['rabi', '12', '--write'], rabi(AMPS, turn)", "0", "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "",
       "get_data_by_rid query query query update"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks)", "0",
       "Q0: amplitude 0.245 (factor 0.980); wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
      {"['drag', '12', '--write'], drag(line(0.017))", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s); wrote gate.R.Q0.params.beta = 1.6700e-10\n", "",
       "get_data_by_rid query query query update"},
      // rabi: one point at amplitude 0, a curve of all zeros, of noise alone, one cut before its turn, amplitudes
      // that do not begin at 0.
      {"['rabi', '12', '--write'], rabi([0.0], turn)", "1", "",
       "record 12 holds the amplitudes drive_amp [0.0]; the rabi reading measures from amplitude 0 and needs three "
       "amplitudes at least, rising from 0\n",
       "get_data_by_rid", true},
      {"['rabi', '12', '--write'], rabi(AMPS, lambda a: 0j)", "1", "",
       of + "its IQ point does not move from where it lies at amplitude 0: no turn of the qubit to read\n",
       "get_data_by_rid query query query", true},
      {"['rabi', '12', '--write'], rabi(AMPS, lambda a, n=scatter(1, 0.0011): complex(n(), n()))", "1", "",
       of + "its IQ point moves at most 0.00482 from where it lies at amplitude 0, 3.3 times the scan's scatter "
            "from point to point (0.00145); the rabi reading needs 10 times: no turn stands out of the noise, or "
            "the scan is too coarse to tell its curve from it\n",
       "get_data_by_rid query query query"},
      {"['rabi', '12', '--write'], rabi(AMPS[:15], turn)", "1", "",
       of + "its IQ point lies farthest from where it lies at amplitude 0 at the scan's last amplitude, 0.14: the "
            "turn may lie beyond the scan; scan to larger amplitudes\n",
       "get_data_by_rid query query query", true},
      {"['rabi', '12', '--write'], rabi(AMPS[10:], turn)", "1", "",
       "record 12 holds the amplitudes drive_amp [0.1, 0.11, 0.12, ..., 0.4] (31 values); the rabi reading "
       "measures from amplitude 0 and needs three amplitudes at least, rising from 0\n",
       "get_data_by_rid"},
      // opt_pipulse: a flat curve, an N = 5 peak at the scan's edge, an N = 15 peak at the edge near it, the
      // second N = 5 peak of an amplitude 19% too strong (a little higher than the right one, where N = 1 lies
      // low), no N = 1 curve.
      {"['opt_pipulse', '12', '--write'], pipulse(lambda n, f: 0.5)", "1", "",
       of + "the N = 5 curve rises 0 above its lowest, within the noise of a population (0.016): the opt_pipulse "
            "reading needs a peak 10 times that\n",
       "get_data_by_rid query query query"},
      {"['opt_pipulse', '12', '--write'], pipulse(lambda n, f: 2 * (f - 0.75))", "1", "",
       of + "the N = 5 curve peaks at the scan's edge (factor 1.25)" + beyond, "get_data_by_rid query query query", true},
      {"['opt_pipulse', '12', '--write'], pipulse(lambda n, f: 1 - abs(f - 0.78) if n == 5 else 1 - 4 * (f - 0.75))",
       "1", "", of + "the N = 15 peak nearest the N = 5 peak lies at the scan's edge (factor 0.75)" + beyond,
       "get_data_by_rid query query query"},
      {"['opt_pipulse', '12', '--write'], pipulse(lambda n, f: 0.5 if n == 5 else peaks(n, f))", "1", "",
       of + "the N = 5 curve rises 0 above its lowest, within the noise of a population (0.016): the opt_pipulse "
            "reading needs a peak 10 times that\n",
       "get_data_by_rid query query query"},
      {"['opt_pipulse', '12', '--write'], pipulse(lambda n, f: peaks(n, f * 1.17) * (0.9 + 0.1 * f))", "1", "",
       of + "the N = 1 curve lies 0.32 below its top at the factor 1.175, where the N = 5 and N = 15 curves peak, "
            "more than 10 times the noise of a population: the curves do not agree there (the N = 5 curve peaks "
            "twice in the scan when the amplitude is some 12% off); calibrate the amplitude with rabi again\n",
       "get_data_by_rid query query query", true},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks, (5, 15))", "1", "",
       "record 12 holds the pulse counts N_list [5, 15]; the opt_pipulse reading needs N = 1, 5 and 15\n",
       "get_data_by_rid"},
      // drag: run before the amplitude step (both blocks about 0.41, though their line is measured), a slope within
      // its noise (as on the demo chip's Q1 before the amplitude step, were its blocks on the equator), its zero
      // outside the scan, a slope of zero on two offsets, one pulse block, one offset.
      {"['drag', '12', '--write'], drag(line(0.017), mean=0.41)", "1", "",
       of + "the blocks' populations average 0.410 over the scan, not 0.5: each \"R\" pulse turns the qubit by "
            "other than pi/2; calibrate its amplitude (rabi, then opt_pipulse) before drag\n",
       "get_data_by_rid query query query", true},
      {"['drag', '12', '--write'], drag(line(-0.0012))", "1", "",
       of + "the blocks' difference changes by -0.0012 per 1e-10 s of lamb, 2.5 standard deviations (0.00047 per "
            "1e-10 s, from 0.022 on each point): its sign and size are not measured; the drag reading needs 4\n",
       "get_data_by_rid query query query", true},
      {"['drag', '12', '--write'], drag(line(0.017, zero=7e-10))", "1", "",
       of + "the blocks' difference crosses zero at 7.000e-10 s, outside the scan (-2.000e-10 to 6.000e-10 s): scan "
            "around it\n",
       "get_data_by_rid query query query", true},
      {"['drag', '12', '--write'], drag(lambda x: 0, lambs=[0, 1e-10])", "1", "",
       of + "the blocks' difference changes by 0 per 1e-10 s of lamb, 0 standard deviations (0.031 per 1e-10 s, "
            "from 0.022 on each point): its sign and size are not measured; the drag reading needs 4\n",
       "get_data_by_rid query query query"},
      {"['drag', '12', '--write'], record('allxy_drag', 'population', {'pulsePair': [1], 'lamb': [0, 1e-10]}, "
       "[0.0, 0.0], ['Q0'])",
       "1", "", "record 12 holds the pulse blocks pulsePair [1]; the drag reading needs both, pulsePair 0 and 1\n",
       "get_data_by_rid"},
      {"['drag', '12', '--write'], drag(line(0.017), lambs=[1], qubits=('Q0', 'Q1'))", "1", "",
       "record 12 holds the offsets lamb [1]; the drag reading fits a line to them and needs two different offsets "
       "at least\n",
       "get_data_by_rid"},
      // Every qubit's fault, each on its line.
      {"['drag', '12', '--write'], drag(line(0.0012), qubits=('Q0', 'Q1', 'Q2'))", "1", "",
       "Q0 of record 12: the blocks' difference changes by 0.0012 per 1e-10 s of lamb, 2.5 standard deviations "
       "(0.00047 per 1e-10 s, from 0.022 on each point): its sign and size are not measured; the drag reading "
       "needs 4\n"
       "Q1 of record 12: the blocks' difference changes by 0.0012 per 1e-10 s of lamb, 2.5 standard deviations "
       "(0.00047 per 1e-10 s, from 0.022 on each point): its sign and size are not measured; the drag reading "
       "needs 4\n"
       "Q2 of record 12: the blocks' difference changes by 0.0012 per 1e-10 s of lamb, 2.5 standard deviations "
       "(0.00047 per 1e-10 s, from 0.022 on each point): its sign and size are not measured; the drag reading "
       "needs 4\n"
       "Q2 of record 12: the server holds no gate.R.Q2 (KeyError: 'gate.R.Q2'): it has no such qubit or gate\n",
       "get_data_by_rid query query query query query query query"},
      // The server: a qubit it does not have, a beta of None that drag --write adds to (that drag without
      // --write leaves alone), an amplitude of None that opt_pipulse multiplies, ids it does not have, its error.
      {"['rabi', '12', '--write'], rabi(AMPS, turn, ('Q0', 'Q99'))", "1", "",
       "Q99 of record 12: the server holds no gate.R.Q99 (KeyError: 'gate.R.Q99'): it has no such qubit or gate\n",
       "get_data_by_rid query query query query", true},
      {"['drag', '12', '--write'], drag(line(0.017), qubits=('Q0', 'Q1')), dict(TREE, **{'gate.R.Q1.params.beta': "
       "None})",
       "1", "",
       "Q1 of record 12: gate.R.Q1.params.beta is None; the drag reading adds the optimum offset to it and needs a "
       "number\n",
       "get_data_by_rid query query query query", true},
      {"['drag', '12'], drag(line(0.017), qubits=('Q0', 'Q1')), dict(TREE, **{'gate.R.Q1.params.beta': None})", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s)\n"
       "Q1: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s)\n",
       "", "get_data_by_rid query query"},
      {"['opt_pipulse', '12'], pipulse(peaks), dict(TREE, **{'gate.R.Q0.params.amp': 'x' * 100})", "1", "",
       of + "gate.R.Q0.params.amp is 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... (102 bytes "
            "in all); the opt_pipulse reading multiplies it by the factor and needs a number\n",
       "get_data_by_rid query"},
      // A value held as a text is a value: rabi overwrites it and drag without --write leaves it alone (neither
      // reads it); opt_pipulse and drag --write, which compute with it, say that it is no number.
      {"['rabi', '12', '--write'], rabi(AMPS, turn), dict(TREE, **{'gate.R.Q0.params.amp': '0.25'})", "0",
       "Q0: amplitude 0.2; wrote gate.R.Q0.params.amp\n", "", "get_data_by_rid query query query update"},
      {"['drag', '12'], drag(line(0.017)), dict(TREE, **{'gate.R.Q0.params.beta': '0.25'})", "0",
       "Q0: optimum offset 1.670e-10 s (slope 0.0170 per 1e-10 s)\n", "", "get_data_by_rid query"},
      {"['drag', '12', '--write'], drag(line(0.017)), dict(TREE, **{'gate.R.Q0.params.beta': '0.25'})", "1", "",
       of + "gate.R.Q0.params.beta is '0.25'; the drag reading adds the optimum offset to it and needs a number\n",
       "get_data_by_rid query"},
      {"['opt_pipulse', '12', '--write'], pipulse(peaks), dict(TREE, **{'gate.R.Q0.params.amp': '0.25'})", "1", "",
       of + "gate.R.Q0.params.amp is '0.25'; the opt_pipulse reading multiplies it by the factor and needs a "
            "number\n",
       "get_data_by_rid query"},
      {"['rabi', '999', '--write'], rabi(AMPS, turn)", "1", "",
       "the razud server at 127.0.0.1:2088 has no record 999 (get_data_by_rid: KeyError: 999)\n", "get_data_by_rid",
       true},
      {"['rabi', '999', '--write', '--task'], rabi(AMPS, turn)", "1", "",
       "the razud server at 127.0.0.1:2088 has no task 999 (task_status: KeyError: 999)\n", "task_status"},
      {"['rabi', '12', '--write'], rabi(AMPS, turn), dict(TREE, **{'gate.R.Q0': TypeError(\"cannot read "
       "'gate.R.Q0': 'gate.R' holds a number\")})",
       "1", "", "query: TypeError: cannot read 'gate.R.Q0': 'gate.R' holds a number\n",
       "get_data_by_rid query"},
      // What the record holds is checked before it is read.
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), data={'iq_avg': array([1j] * 40, [40, 1], 'complex')})",
       "1", "",
       "record 12 holds its signal 'iq_avg' in the shape [40, 1]; its sweep over drive_amp and its 1 read qubits make "
       "the shape [41, 1]\n",
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), data={'iq_avg': array([1j] * 40, [41, 1], 'complex')})",
       "1", "", "record 12 holds its signal 'iq_avg' of the shape [41, 1] in 40 values, not 41\n", "get_data_by_rid"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), data={'iq_avg': array([complex('nan')] * 41, [41, 1], "
       "'complex')})",
       "1", "",
       "record 12 holds its signal 'iq_avg' as {'$t': 'array', 'dtype': 'complex', 'shape': [41, 1], 'v': [nan,... "
       "(470 bytes in all); the rabi reading needs an array of finite complex numbers\n",
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), data={'iq_avg': [0.0] * 41})", "1", "",
       "record 12 holds its signal 'iq_avg' as [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0... "
       "(205 bytes in all); the rabi reading needs an array of finite complex numbers\n",
       "get_data_by_rid"},
      // A sweep over an axis that the reading does not read, an axis of complex values.
      {"['rabi', '12', '--write'], record('Rabi', 'iq_avg', {'drive_amp': AMPS, 'repeat': [0, 1]}, "
       "[turn(a) for a in AMPS for r in (0, 1)], ['Q0'], 'complex')",
       "1", "",
       "record 12 is a record of rabi (title 'Rabi', swept over drive_amp and repeat, signal 'iq_avg'); " + needs_rabi,
       "get_data_by_rid"},
      {"['rabi', '12', '--write'], dict(rabi(AMPS, turn), meta={'axis': {'drive_amp': {'def': array(AMPS, [41], "
       "'complex')}}, 'other': {'qubits_read': ['Q0'], 'signal': 'iq_avg'}})",
       "1", "",
       "record 12 holds the axis drive_amp as {'def': {'$t': 'array', 'dtype': 'complex', 'shape': [41], 'v': ... "
       "(512 bytes in all); the rabi reading needs its values in 'def', a list of finite numbers\n",
       "get_data_by_rid"},
      {"['drag', '12', '--write'], record('allxy_drag', 'population', {'pulsePair': [0, 1], 'lamb': [0, None]}, "
       "[0.5] * 4, ['Q0'])",
       "1", "",
       "record 12 holds the axis lamb as {'def': [0, None]}; the drag reading needs its values in 'def', a list of "
       "finite numbers\n",
       "get_data_by_rid"},
  });
}

// A command line it does not take ends the script with status 2, its usage
// and the words that name what was wrong, before it connects (nothing
// listens on port 1): an unknown or shortened flag, a reading it does not
// make, an id that is no whole number from 1, no id.
TEST(ReadingsScript, ACommandLineItDoesNotTakeEndsWithItsUsage) {
  const std::string usage =
      "usage: calibration_readings.py [-h] [--task] [--write] rabi|opt_pipulse|drag ID\n"
      "calibration_readings.py: error: ";
  const std::string id = "argument ID: must be a whole number from 1 (a record id, or with --task a task id), not ";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"rabi", "12", "--wirte"}, "unrecognized arguments: --wirte"},
      {{"rabi", "12", "--wri"}, "unrecognized arguments: --wri"},
      {{"drag", "12", "--write", "x"}, "unrecognized arguments: x"},
      {{"t1", "12"}, "argument rabi|opt_pipulse|drag: invalid choice: 't1' (choose from 'rabi', 'opt_pipulse', "
                     "'drag')"},
      {{"rabi", "abc"}, id + "'abc'"},
      {{"rabi", "-1"}, id + "'-1'"},
      {{"rabi", "0", "--task"}, id + "'0'"},
      {{"rabi", "1.5"}, id + "'1.5'"},
      {{"rabi", "99999999999999999999"}, id + "'99999999999999999999'"},
      {{"rabi"}, "the following arguments are required: ID"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "RAZUD_PORT=1", "/usr/bin/python3", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.error);
    const auto r = test_support::run_program(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage + c.error + "\n");
  }
}
