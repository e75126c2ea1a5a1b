/*
 * Reads each qubit's simulated truth from a parameter tree, then runs a circuit on one two-level
 * density matrix per qubit. chip_from_tree fills QubitTruth from "<Q>.qubit." keys, falling back
 * on the calibrated R and Measure gate parameters and fixed defaults. run_circuit flattens the
 * nested circuit into statements and applies R, Delay, setBias and Reset to per-qubit state made
 * on first use. Each Measure gives the excited population and the two ideal readout points, and
 * the readouts come back ordered by classical bit.
 */
#include "platform/razud/sim_chip.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "platform/razud/tree.hpp"

namespace platform::razud::sim {

using base::Value;
using cplx = std::complex<double>;

namespace {

constexpr double kPi = std::numbers::pi;

// Empty when the tree is not a dict, the key is absent, or its value is not real-like; the key is
// looked up exactly as passed.
std::optional<double> number_at(const Value& tree, const std::string& key) {
  if (!tree.is_dict()) return std::nullopt;
  const Value* v = tree::find(tree.as_dict(), key);
  if (!v || !v->is_real_like()) return std::nullopt;
  return v->to_real();
}

double number_or(const Value& tree, const std::string& key, double fallback) {
  return number_at(tree, key).value_or(fallback);
}

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// One qubit's state as a density matrix in its drive frame.
struct Qubit {
  // Excited population; the ground population is always 1 - r11, so only r11 and the coherence r01
  // are stored.
  double r11 = 0;
  cplx r01 = 0;
  double bias = 0;

  // Rotates about (omega cos phi, omega sin phi, detuning) by angle w t; zero rate or time leaves
  // the state. Example: omega t = pi, phi = 0, no detuning gives c = 0, s = 1, u10 = -i, and from
  // ground n11 = (-i)(i) = 1. r11 is clamped against rounding.
  void rotate(double omega, double phi, double detuning, double t) {
    const double ax = omega * std::cos(phi), ay = omega * std::sin(phi), az = detuning;
    const double w = std::sqrt(ax * ax + ay * ay + az * az);
    if (w * t == 0) return;
    const double c = std::cos(w * t / 2), s = std::sin(w * t / 2);
    const double nx = ax / w, ny = ay / w, nz = az / w;
    // U = c I - i s (n . sigma)
    const cplx u00(c, -s * nz), u01(-s * ny, -s * nx), u10(s * ny, -s * nx), u11(c, s * nz);
    const cplx r00c(1 - r11, 0), r11c(r11, 0), r10 = std::conj(r01);
    // rho' = U rho U^dagger
    const cplx a00 = u00 * r00c + u01 * r10, a01 = u00 * r01 + u01 * r11c;
    const cplx a10 = u10 * r00c + u11 * r10, a11 = u10 * r01 + u11 * r11c;
    const cplx n01 = a00 * std::conj(u10) + a01 * std::conj(u11);
    const cplx n11 = a10 * std::conj(u10) + a11 * std::conj(u11);
    r01 = n01;
    r11 = std::clamp(n11.real(), 0.0, 1.0);
  }

  // Turns only the coherence; populations stay.
  void phase(double angle) { r01 *= std::polar(1.0, angle); }

  // Coherence decays by exp(-t/t2) while precessing at `detuning`; the excited population decays
  // by exp(-t/t1), so waiting t1 leaves 1/e of it. A non-positive t does nothing.
  void wait(double t, double detuning, double t1, double t2) {
    if (t <= 0) return;
    r01 *= std::polar(std::exp(-t / t2), detuning * t);
    r11 *= std::exp(-t / t1);
  }

  void reset() {
    r11 = 0;
    r01 = 0;
  }
};

struct Statement {
  std::string gate;
  std::vector<Value> args;  // the instruction's arguments, with clause excluded
  base::Dict with;          // "amp" -> value for every "param:amp" entry
  std::vector<std::string> targets;
};

// A statement is a tuple (instruction, targets, ...) of at least two entries. The instruction is a
// gate name or a tuple (name, args...) in which a tuple starting "with" is a clause of (key,
// value) pairs. Other shapes, and names starting "!", give nothing. Targets that are not text are
// dropped.
std::optional<Statement> parse(const Value& st) {
  if (!st.is_tuple() || st.as_tuple().size() < 2) return std::nullopt;
  const Value& ins = st.as_tuple()[0];
  Statement out;
  if (ins.is_text()) {
    out.gate = ins.as_text();
  } else if (ins.is_tuple() && !ins.as_tuple().empty() && ins.as_tuple()[0].is_text()) {
    const auto& parts = ins.as_tuple();
    out.gate = parts[0].as_text();
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const Value& p = parts[i];
      const bool clause = p.is_tuple() && !p.as_tuple().empty() && p.as_tuple()[0] == Value("with");
      if (!clause) {
        out.args.push_back(p);
        continue;
      }
      for (std::size_t j = 1; j < p.as_tuple().size(); ++j) {
        const Value& kv = p.as_tuple()[j];
        if (!kv.is_tuple() || kv.as_tuple().size() != 2 || !kv.as_tuple()[0].is_text()) continue;
        const std::string& key = kv.as_tuple()[0].as_text();
        // Only "param:" keys are kept, prefix stripped: ("param:bias", 0.2) gives the "bias" that
        // Measure reads; other keys are ignored.
        if (key.starts_with("param:")) out.with.set(Value(key.substr(6)), kv.as_tuple()[1]);
      }
    }
  } else {
    return std::nullopt;
  }
  if (out.gate.starts_with("!")) return std::nullopt;  // a compiler directive
  const Value& target = st.as_tuple()[1];
  if (target.is_text()) {
    out.targets.push_back(target.as_text());
  } else if (target.is_sequence()) {
    for (const auto& t : target.items()) {
      if (t.is_text()) out.targets.push_back(t.as_text());
    }
  }
  return out;
}

// Nested lists are walked depth-first in order; entries that do not parse are skipped.
void flatten(const Value& circuit, std::vector<Statement>& out) {
  if (!circuit.is_list()) return;
  for (const auto& e : circuit.as_list()) {
    if (e.is_list()) {
      flatten(e, out);
    } else if (auto st = parse(e)) {
      out.push_back(std::move(*st));
    }
  }
}

// A gate parameter: the with clause's override, else the calibrated value.
double param(const Statement& st, const Value& tree, const std::string& base_key,
             std::initializer_list<const char*> names, double fallback) {
  // Every name is tried in the with clause before any is tried in the tree, so a with "freq" beats
  // a calibrated "frequency"; non-numeric overrides are ignored.
  for (const char* n : names) {
    if (const Value* v = st.with.find(Value(n)); v && v->is_real_like()) return v->to_real();
  }
  for (const char* n : names) {
    if (auto v = number_at(tree, base_key + n)) return *v;
  }
  return fallback;
}

double arg_or(const Statement& st, std::size_t i, double fallback) {
  return i < st.args.size() && st.args[i].is_real_like() ? st.args[i].to_real() : fallback;
}

}  // namespace

// Flux arc: f01_max at the sweet bias, falling to 0 half a period away; at bias - sweet =
// period/3, cos = 0.5 gives 0.707 x f01_max.
double QubitTruth::f01_at(double bias) const {
  return f01_max * std::sqrt(std::abs(std::cos(kPi * (bias - sweet) / period)));
}

// The dispersive pull g^2/(fr_bare - f01) at this bias, lowered by 2 chi only for state 1 (any
// other state gives the ground value). A sigmoid of width 10% of read_crit_amp then moves it
// toward fr_bare: at |amp| = read_crit_amp it is halfway.
double QubitTruth::resonator(int state, double bias, double amp) const {
  const double low = fr_bare + g * g / (fr_bare - f01_at(bias)) - (state == 1 ? 2 * chi : 0);
  const double w = sigmoid((std::abs(amp) - read_crit_amp) / (0.1 * read_crit_amp));
  return low + (fr_bare - low) * w;
}

// Lorentzian dip of full width kappa: 1 - depth on resonance, 1 - depth/(1 + i) at kappa/2 away,
// near 1 far off.
cplx QubitTruth::s21(double f, double fres) const {
  return 1.0 - depth / cplx(1.0, 2 * (f - fres) / kappa);
}

const QubitTruth* Chip::find(const std::string& name) const {
  auto it = qubits.find(name);
  return it == qubits.end() ? nullptr : &it->second;
}

Chip chip_from_tree(const Value& tree) {
  Chip chip;
  if (!tree.is_dict()) return chip;
  std::size_t n = 0;
  for (const auto& [k, v] : tree.as_dict()) {
    // Qubits are the top-level keys starting "Q" whose values are dicts; a tree that is not a dict
    // gives an empty chip.
    if (!k.is_text() || !k.as_text().starts_with("Q") || !v.is_dict()) continue;
    const std::string& q = k.as_text();
    QubitTruth t;
    t.name = q;
    const std::string truth = q + ".qubit.";
    const std::string rgate = "gate.R." + q + ".params.";
    const std::string mgate = "gate.Measure." + q + ".params.";
    // Drive frequency: the R gate's "frequency", else its "freq", else the truth f01, else 5 GHz;
    // f01 in turn defaults to it.
    t.drive_freq = number_at(tree, rgate + "frequency")
                       .value_or(number_or(tree, rgate + "freq", number_or(tree, truth + "f01", 5e9)));
    t.f01 = number_or(tree, truth + "f01", t.drive_freq);
    t.fr = number_or(tree, truth + "fr", number_or(tree, mgate + "frequency", 6.5e9));
    t.t1 = number_or(tree, truth + "T1", 2e-5);
    t.t2 = number_at(tree, truth + "T2").value_or(number_or(tree, truth + "Te", 1.5e-5));
    t.chi = number_or(tree, truth + "chi", 5e5);
    t.kappa = number_or(tree, truth + "kappa", 1.5e6);
    t.depth = number_or(tree, truth + "depth", 0.8);
    t.g = number_or(tree, truth + "g", 8e7);
    t.idle_bias = number_or(tree, q + ".biaslst.idle_bias", 0.0);
    t.sweet = number_or(tree, truth + "sweet_bias", t.idle_bias);
    t.period = number_or(tree, truth + "flux_period", 1.0);
    // f01_max is chosen so that f01_at(idle_bias) equals f01; with the default sweet bias c is 1.
    // Near a zero of the arc (c at most 1e-6) f01 is used as it stands.
    const double c = std::sqrt(std::abs(std::cos(kPi * (t.idle_bias - t.sweet) / t.period)));
    t.f01_max = c > 1e-6 ? t.f01 / c : t.f01;
    // The bare resonator: fr = fr_bare + g^2 / (fr_bare - f01) at the idle bias.
    t.fr_bare = t.fr;
    // Fixed-point solve of fr = fr_bare + g^2/(fr_bare - f01). With the defaults (6.5 GHz, 5 GHz,
    // g = 80 MHz) the first step gives 6.5e9 - 6.4e15/1.5e9, about 6.4957 GHz, and it settles near
    // there.
    for (int i = 0; i < 50; ++i) t.fr_bare = t.fr - t.g * t.g / (t.fr_bare - t.f01);
    const double amp = number_or(tree, rgate + "amp", 0.5);
    const double t_eff = number_or(tree, rgate + "width", 5e-9) / 2 + number_or(tree, rgate + "plateau", 0);
    // The default makes the calibrated R pulse a pi/2 turn: 2 pi x rabi x amp x t_eff = pi/2. With
    // amp 0.5 and width 5 ns, t_eff = 2.5 ns and rabi = 2e8. A non-positive amp x t_eff gives 1e7.
    t.rabi = number_or(tree, truth + "rabi", amp * t_eff > 0 ? 1 / (4 * amp * t_eff) : 1e7);
    t.beta = number_or(tree, truth + "beta", 0);
    t.read_crit_amp = number_or(tree, truth + "read_crit_amp", 0.5);
    t.na_crit_power = number_or(tree, truth + "na_crit_power", -15);
    t.read_noise = number_or(tree, truth + "read_noise", 0.02);
    // The default is 0.7 rad times the qubit's position among the accepted qubits, in the dict's
    // order.
    t.phase = number_or(tree, truth + "phase", 0.7 * static_cast<double>(n++));
    chip.qubits.emplace(q, t);
  }
  return chip;
}

std::vector<Readout> run_circuit(const Chip& chip, const Value& tree, const Value& circuit) {
  std::vector<Statement> statements;
  flatten(circuit, statements);
  std::map<std::string, Qubit> state;
  // State is made on first use: a known qubit starts in ground at its idle bias, an unknown one
  // (reachable only by Reset) at bias 0.
  auto qubit = [&](const std::string& name) -> Qubit& {
    auto it = state.find(name);
    if (it != state.end()) return it->second;
    Qubit q;
    if (const QubitTruth* t = chip.find(name)) q.bias = t->idle_bias;
    return state.emplace(name, q).first->second;
  };
  std::vector<Readout> reads;
  for (const Statement& st : statements) {
    if (st.gate == "R") {
      for (const auto& name : st.targets) {
        const QubitTruth* t = chip.find(name);
        if (!t) continue;
        Qubit& q = qubit(name);
        const std::string key = "gate.R." + name + ".params.";
        const double amp = param(st, tree, key, {"amp"}, 0.5);
        const double t_eff = param(st, tree, key, {"width"}, 5e-9) / 2 + param(st, tree, key, {"plateau"}, 0);
        const double fd = param(st, tree, key, {"frequency", "freq"}, t->drive_freq) +
                          param(st, tree, key, {"delta"}, 0);
        // Detuning in rad/s between the qubit at its current bias and this pulse's frequency plus
        // "delta"; the first argument gives the rotation axis phase.
        const double detuning = 2 * kPi * (t->f01_at(q.bias) - fd);
        q.rotate(2 * kPi * t->rabi * amp, arg_or(st, 0, 0), detuning, t_eff);
        // A nonzero pulse adds the difference between the gate's beta and the truth's as a phase
        // error.
        if (amp != 0) q.phase(param(st, tree, key, {"beta"}, 0) - t->beta);
      }
    } else if (st.gate == "Delay") {
      const double tau = arg_or(st, 0, 0);
      for (const auto& name : st.targets) {
        const QubitTruth* t = chip.find(name);
        if (!t) continue;
        Qubit& q = qubit(name);
        // Precession is against the truth's drive frequency, not any gate's.
        q.wait(tau, 2 * kPi * (t->f01_at(q.bias) - t->drive_freq), t->t1, t->t2);
      }
    } else if (st.gate == "setBias") {
      // ("setBias", channel, bias, edge) on a qubit's "Z" channel.
      if (st.args.size() >= 2 && st.args[0] == Value("Z") && st.args[1].is_real_like()) {
        for (const auto& name : st.targets) {
          // The new bias holds for every later gate on the qubit.
          if (chip.find(name)) qubit(name).bias = st.args[1].to_real();
        }
      }
    } else if (st.gate == "Reset_qc" || st.gate == "Reset") {
      for (const auto& name : st.targets) qubit(name).reset();
    } else if (st.gate == "Measure") {
      // The bit is the first argument if it is an int, else 0; a negative bit or no target skips
      // the gate, and only the first target is read.
      const std::int64_t cbit = st.args.empty() || !st.args[0].is_int() ? 0 : st.args[0].as_int();
      if (cbit < 0 || st.targets.empty()) continue;
      const std::string& name = st.targets.front();
      const QubitTruth* t = chip.find(name);
      if (!t) continue;
      Qubit& q = qubit(name);
      const std::string key = "gate.Measure." + name + ".params.";
      const double f = param(st, tree, key, {"frequency"}, t->fr);
      const double amp = param(st, tree, key, {"amp"}, 0.1);
      const Value* bias_v = st.with.find(Value("bias"));
      // A with "param:bias" reads at that bias without changing the qubit's own.
      const double bias = bias_v && bias_v->is_real_like() ? bias_v->to_real() : q.bias;
      // Both readout points are scaled by the drive amplitude and turned by the qubit's phase.
      const cplx rot = std::polar(amp, t->phase);
      // The readout carries r11 as it stands; the state is not collapsed, so later gates continue
      // from it.
      reads.push_back(Readout{name, cbit, q.r11, rot * t->s21(f, t->resonator(0, bias, amp)),
                              rot * t->s21(f, t->resonator(1, bias, amp)), t->read_noise});
    }
  }
  // Stable, so reads of the same bit keep their circuit order.
  std::stable_sort(reads.begin(), reads.end(),
                   [](const Readout& a, const Readout& b) { return a.cbit < b.cbit; });
  return reads;
}

}  // namespace platform::razud::sim
