// The simulated instruments: the default backend of measurement tasks.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "platform/razud/backend.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim_chip.hpp"

namespace platform::razud {

using base::Value;
using cplx = std::complex<double>;

namespace {

// The channel whose trace acquire returns when the signal is an analyser one but the circuit holds
// no ('GET', channel) statement; its settings are then read under the prefix "NA.CH1.".
constexpr const char* kDefaultAnalyser = "NA.CH1";

// Pseudo-random numbers seeded per task (its noise) and point: the same
// task and point always give the same data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double gauss() {
    // Box–Muller: u is taken as 1 - uniform so it lies in (0, 1] and log(u) stays finite.
    const double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }
  cplx cgauss() { return {gauss(), gauss()}; }

 private:
  std::uint64_t s_;
};

// Folds v into h with shifts and additions; the result depends on the order of the folded values,
// so indices (1, 2) and (2, 1) seed differently.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t seed_of(const PointRequest& p) {
  std::uint64_t h = 1469598103934665603ULL ^ p.task.noise;
  for (const char c : p.task.title + "\x1f" + p.task.signal) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  for (const std::size_t i : p.index) h = mix(h, i);
  return h;
}

// An absent key gives the fallback; a present value that is not real-like is refused rather than
// defaulted.
double setting(const base::Dict& instruments, const std::string& key, double fallback) {
  const Value* v = instruments.find(Value(key));
  if (!v) return fallback;
  if (!v->is_real_like()) {
    throw base::TypeError("instrument setting " + base::repr_text(key) + " must be a number, not " +
                          v->type_name());
  }
  return v->to_real();
}

// The analyser channel read by a ("GET", signal) statement, if any.
const Value* get_target(const Value& circuit) {
  // Searches depth first: nested lists are entered in order and the first match wins, so a GET in
  // an earlier sublist shadows a later one.
  if (!circuit.is_list()) return nullptr;
  for (const auto& e : circuit.as_list()) {
    if (e.is_list()) {
      if (const Value* t = get_target(e)) return t;
      continue;
    }
    // Anything that is not a two-element tuple of an instruction and its argument is skipped, as
    // is a GET whose argument is not text.
    if (!e.is_tuple() || e.as_tuple().size() != 2) continue;
    const Value& ins = e.as_tuple()[0];
    if (ins.is_tuple() && !ins.as_tuple().empty() && ins.as_tuple()[0] == Value("GET") &&
        e.as_tuple()[1].is_text()) {
      return &e.as_tuple()[1];
    }
  }
  return nullptr;
}

bool qubit_signal(const std::string& s) { return s == "iq_avg" || s == "population" || s == "iq"; }

class SimulatedInstruments : public Backend {
 public:
  void check(const TaskSpec& task) const override {
    check_shots(task.shots);
    // A literal circuit passes whatever its signal, since acquire may then find a GET in it;
    // otherwise the signal must be one that trace or readout handles.
    if (task.literal_circuit || qubit_signal(task.signal) || analyser_signal(task.signal)) return;
    throw base::ValueError("unknown signal " + base::repr_text(task.signal) +
                           ": the simulated instruments measure 'iq_avg', 'population', 'iq' "
                           "and network-analyser traces ('NAS21')");
  }

  // Data is worked out from the chip, the tree and the circuit.
  bool measures_ahead() const override { return true; }

  Value acquire(const PointRequest& p) override {
    const auto [tree, chip] = chip_for(p.ctx, p.task.chip);
    Rng rng(seed_of(p));
    const Value* channel = get_target(p.circuit);
    if (channel || analyser_signal(p.task.signal)) {
      return trace(*chip, p.instruments, channel ? channel->as_text() : kDefaultAnalyser, rng);
    }
    if (!qubit_signal(p.task.signal)) {
      throw base::ValueError("unknown signal " + base::repr_text(p.task.signal) +
                             " for a circuit without a ('GET', ...) statement");
    }
    const auto reads = sim::run_circuit(*chip, *tree, p.circuit);
    return readout(reads, p.task.signal, p.task.shots, rng);
  }

 private:
  std::pair<std::shared_ptr<const Value>, std::shared_ptr<const sim::Chip>> chip_for(
      const base::Context& ctx, const std::shared_ptr<const Value>& truth) {
    // The chip's truth comes from the task's chip (the tree stands in for
    // it without a measurement server); the calibration from the tree.
    std::lock_guard lock(mu_);
    // Rebuilds the cached chip when the context's serial changes, when none is built yet, or when
    // the truth pointer differs; truth is compared by pointer, so an equal tree in another
    // allocation also rebuilds.
    if (ctx.serial() != serial_ || !chip_ || truth != truth_) {
      const auto* tc = dynamic_cast<const TreeContext*>(&ctx);
      // A context that is not a TreeContext has its whole tree read through query(".") and held
      // here.
      tree_ = tc ? tc->shared_tree() : std::make_shared<const Value>(ctx.query("."));
      chip_ = std::make_shared<const sim::Chip>(sim::chip_from_tree(truth ? *truth : *tree_));
      serial_ = ctx.serial();
      truth_ = truth;
    }
    return {tree_, chip_};
  }

  static Value trace(const sim::Chip& chip, const base::Dict& ins, const std::string& ch,
                     Rng& rng) {
    const double start = setting(ins, ch + ".FrequencyStart", 3e9);
    const double stop = setting(ins, ch + ".FrequencyStop", 7.3e9);
    const double points = setting(ins, ch + ".NumberOfPoints", 1001);
    const double power = setting(ins, ch + ".Power", -30);
    const double bandwidth = setting(ins, ch + ".Bandwidth", 300);
    // Written as a negated range so that NaN fails too; 1001.5 or 0 is refused, 1001 passes.
    if (!(points >= 1 && points <= 1e6) || points != std::floor(points)) {
      throw base::ValueError(ch + ".NumberOfPoints must be a whole number from 1 to 1000000, not " +
                             base::repr_real(points));
    }
    const auto n = static_cast<std::size_t>(points);
    // Noise grows as the square root of bandwidth over 300, with bandwidths below 1 counted as 1:
    // 1200 gives 2e-3, 300 gives 1e-3.
    const double noise = 1e-3 * std::sqrt(std::max(bandwidth, 1.0) / 300);
    // numpy's arithmetic, as a record's frequency axis has it.
    const std::vector<double> frequencies = base::numeric::linspace(start, stop, static_cast<std::int64_t>(n));
    std::vector<cplx> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double f = frequencies[i];
      // Starts from a unit-magnitude phase of -2π·f·3e-8, which turns with frequency, before each
      // qubit's resonance multiplies in.
      cplx s = std::polar(1.0, -2 * std::numbers::pi * f * 3e-8);
      for (const auto& [name, q] : chip.qubits) {
        // Logistic in power relative to na_crit_power: at equal power w is 0.5 and the resonance
        // sits halfway between fr and fr_bare; far above it, w nears 1 and the resonance moves to
        // fr_bare.
        const double w = 1 / (1 + std::exp(-(power - q.na_crit_power)));
        const double fres = q.fr + (q.fr_bare - q.fr) * w;
        s *= q.s21(f, fres);
      }
      out[i] = s + noise * rng.cgauss();
    }
    return base::Array::complex(std::move(out));
  }

  static Value readout(const std::vector<sim::Readout>& reads, const std::string& signal,
                       std::int64_t shots, Rng& rng) {
    const std::size_t nq = reads.size();
    // Averaged signals shrink their noise by sqrt(shots): 100 shots divide it by 10.
    const double root = std::sqrt(static_cast<double>(shots));
    if (signal == "iq_avg") {
      std::vector<cplx> out(nq);
      for (std::size_t i = 0; i < nq; ++i) {
        const auto& r = reads[i];
        out[i] = (1 - r.p1) * r.centre0 + r.p1 * r.centre1 + r.noise / root * rng.cgauss();
      }
      return base::Array::complex(std::move(out));
    }
    if (signal == "population") {
      std::vector<double> out(nq);
      for (std::size_t i = 0; i < nq; ++i) {
        const auto& r = reads[i];
        const double sep = std::abs(r.centre1 - r.centre0);
        // err is the chance that a shot lands past the midpoint between the centres under Gaussian
        // noise of width r.noise; p applies it both ways.
        const double err = 0.5 * std::erfc(sep / (2 * std::sqrt(2.0) * r.noise));
        const double p = r.p1 * (1 - err) + (1 - r.p1) * err;
        // Adds a binomial spread of sqrt(p(1-p)/shots), then clamps so that noise cannot push the
        // population outside [0, 1].
        out[i] = std::clamp(p + std::sqrt(p * (1 - p)) / root * rng.gauss(), 0.0, 1.0);
      }
      return base::Array::real(std::move(out));
    }
    // Any other signal is single-shot iq: one noisy centre per shot and qubit, each shot's state
    // drawn from p1, laid out as shots by qubits.
    const auto n = static_cast<std::size_t>(shots);
    std::vector<cplx> out(n * nq);
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t i = 0; i < nq; ++i) {
        const auto& r = reads[i];
        out[s * nq + i] = (rng.uniform() < r.p1 ? r.centre1 : r.centre0) + r.noise * rng.cgauss();
      }
    }
    return base::Array::complex(std::move(out), {n, nq});
  }

  std::mutex mu_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<const Value> tree_, truth_;
  std::shared_ptr<const sim::Chip> chip_;
};

}  // namespace

bool analyser_signal(std::string_view s) { return s == "NAS21" || s == "S"; }

void check_shots(std::int64_t shots) {
  if (shots < 1) throw base::ValueError("shots must be at least 1, not " + std::to_string(shots));
}

std::shared_ptr<Backend> simulated_instruments() { return std::make_shared<SimulatedInstruments>(); }

}  // namespace platform::razud
