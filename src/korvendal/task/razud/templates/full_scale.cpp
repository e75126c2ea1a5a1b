#include "korvendal/task/razud/templates/full_scale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "platform/razud/client.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;
namespace wf = platform::waveforms;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A closed range of values; empty when lo > hi.
struct Range {
  double lo = -kInf, hi = kInf;
  bool empty() const { return lo > hi; }
  void narrow(const Range& r) {
    lo = std::max(lo, r.lo);
    hi = std::min(hi, r.hi);
  }
};

// What failed and where the calibration is read.
struct Failure {
  const app::Recipe& recipe;
  const platform::razud::FullScaleError& error;
  const platform::razud::Connection& server;
};

// A range that works and the words that say what it rests on, or nothing
// when the argument does not drive the failing channel.
struct Found {
  Range range;
  std::string why_empty;  // what leaves no value working
};

using Finder = std::optional<Found> (*)(const Failure&);

struct Row {
  std::string_view module;
  const char* argument;
  const char* meaning;  // "<argument> is ..."
  const char* unit;     // after the range's numbers ("" or " s")
  const char* drives;   // "the drive channel" or "the readout line"
  Finder find;
};

// ---- reading the calibration

std::optional<Value> read(const platform::razud::Connection& server, const std::string& key) {
  try {
    return server.query(key);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// A gate parameter as the gate library takes it: its default when the
// tree has none.
std::optional<double> number(const platform::razud::Connection& server, const std::string& key, double fallback) {
  const auto v = read(server, key);
  if (!v || v->is_none()) return fallback;
  if (v->is_bool() || !v->is_number() || !std::isfinite(v->to_real())) return std::nullopt;
  return v->to_real();
}

std::vector<std::string> names(const app::Recipe& recipe, std::string_view item) {
  std::vector<std::string> out;
  if (!recipe.contains(item)) return out;
  const Value v = recipe.get(item);
  if (!v.is_sequence()) return out;
  for (const auto& n : v.items())
    if (n.is_text()) out.push_back(n.as_text());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- the ranges

// The read qubits on the line sound at once, each at max(|ring-up|, |power|)
// at most: the largest |power| for which the sum stays within 1.
std::optional<Found> readout_amplitude(const Failure& f) {
  const std::string line = f.error.element();
  const auto qubits = names(f.recipe, "qubits");
  if (contains(qubits, line)) return std::nullopt;
  auto read_qubits = names(f.recipe, "qubits_read");
  if (read_qubits.empty()) read_qubits = qubits;
  std::vector<double> ring_ups;
  for (const auto& q : read_qubits) {
    const auto probe = read(f.server, q + ".probe");
    if (probe && probe->is_text() && probe->as_text() != line) continue;
    const auto ring_up = number(f.server, "gate.Measure." + q + ".params.ring_up_amp", 0.0);
    if (!ring_up) return std::nullopt;
    ring_ups.push_back(std::abs(*ring_up));
  }
  if (ring_ups.empty()) return std::nullopt;
  std::sort(ring_ups.rbegin(), ring_ups.rend());
  // The first j qubits (largest ring-ups) sound at their ring-up, the rest
  // at |power|.
  double above = 0;
  for (std::size_t j = 0; j < ring_ups.size(); ++j) {
    const double p = (1 - above) / static_cast<double>(ring_ups.size() - j);
    if (p >= ring_ups[j]) return Found{{-p, p}, ""};
    above += ring_ups[j];
  }
  return Found{{1, -1}, "the ring-up amplitudes of the qubits read on " + line + " add up to more than full scale"};
}

// The largest size of a sampled waveform over its support.
double largest(const wf::Wave& w) {
  const wf::Support s = w->support();
  const double length = s.stop - s.start;
  if (!(length > 0) || !std::isfinite(length)) return 0;
  double most = 0;
  for (const double x : w->sample(20000 / length, s.start, s.stop)) most = std::max(most, std::abs(x));
  return most;
}

// The calibrated "R" pulse of a qubit, as the gate library plays it (its
// defaults where the tree has no entry): amp * (alpha * E + i * beta * E')
// on the carrier, E its envelope.
struct Pulse {
  double amp = 0, alpha = 0, beta = 0;
  double envelope = 0;  // max |E|
  double slope = 0;     // max |E'|, with room for the peak falling between samples
};

std::optional<Pulse> pulse_of(const platform::razud::Connection& server, const std::string& q) {
  const std::string at = arch::family::played_key_of(server, "gate.R." + q) + ".";
  const auto amp = number(server, at + "amp", 0.5);
  const auto width = number(server, at + "width", 5e-09);
  const auto plateau = number(server, at + "plateau", 0.0);
  const auto alpha = number(server, at + "alpha", 1.0);
  const auto beta = number(server, at + "beta", 0.0);
  const auto eps = number(server, at + "eps", 1.0);
  const auto shape_v = read(server, at + "shape");
  if (!amp || !width || !plateau || !alpha || !beta || !eps || *width < 0) return std::nullopt;
  // The envelopes by shape name, as the gate library picks them: any other
  // name plays the gaussian, none the cosine-edged pulse.
  struct Shape {
    std::string_view name;
    wf::Wave (*make)(const Value& width, const Value& plateau, const Value& eps);
  };
  static constexpr Shape kShapes[] = {
      {"hanning", [](const Value& w, const Value& p, const Value&) { return wf::cosPulse(w, p); }},
      {"cosPulse", [](const Value& w, const Value& p, const Value&) { return wf::cosPulse(w, p); }},
      {"CosPulse", [](const Value& w, const Value& p, const Value&) { return wf::cosPulse(w, p); }},
      {"coshPulse", [](const Value& w, const Value& p, const Value& e) { return wf::coshPulse(w, p, e); }},
      {"CoshPulse", [](const Value& w, const Value& p, const Value& e) { return wf::coshPulse(w, p, e); }},
  };
  const std::string_view shape = !shape_v ? "cosPulse" : shape_v->is_text() ? std::string_view(shape_v->as_text()) : "";
  auto make = +[](const Value& w, const Value& p, const Value&) { return wf::gaussian(w, p); };
  for (const auto& row : kShapes)
    if (row.name == shape) make = row.make;
  const wf::Wave envelope = make(Value(*width), Value(*plateau), Value(*eps));
  return Pulse{*amp, *alpha, *beta, largest(envelope), largest(wf::diff(envelope)) * 1.001};
}

// The drive pulses play the amplitude in place of the calibrated one, with
// no DRAG correction: |drive_amp * alpha| * max|E| within 1 for every
// driven qubit.
std::optional<Found> drive_amplitude(const Failure& f) {
  const auto qubits = names(f.recipe, "qubits");
  if (!contains(qubits, f.error.element())) return std::nullopt;
  Range range;
  for (const auto& q : qubits) {
    const auto pulse = pulse_of(f.server, q);
    if (!pulse) return std::nullopt;
    const double peak = std::abs(pulse->alpha) * pulse->envelope;
    if (peak > 0) range.narrow({-1 / peak, 1 / peak});
  }
  return Found{range, ""};
}

// The DRAG pulse of each driven qubit stays within |amp * alpha| * max|E| +
// |amp * beta| * max|E'|: the range of beta that keeps it within 1, less
// the calibrated beta, for every driven qubit.
std::optional<Found> drag_offset(const Failure& f) {
  const auto qubits = names(f.recipe, "qubits");
  if (!contains(qubits, f.error.element())) return std::nullopt;
  Range range;
  for (const auto& q : qubits) {
    const auto pulse = pulse_of(f.server, q);
    if (!pulse) return std::nullopt;
    if (pulse->amp == 0 || !(pulse->slope > 0)) continue;  // nothing played, or no derivative
    const double room = 1 - std::abs(pulse->amp * pulse->alpha) * pulse->envelope;
    if (room < 0) {
      return Found{{1, -1}, "the \"R\" pulse of " + q + " is beyond full scale without any DRAG correction"};
    }
    const double most = room / (std::abs(pulse->amp) * pulse->slope);
    range.narrow({-most - pulse->beta, most - pulse->beta});
  }
  return Found{range, "no DRAG coefficient keeps the pulses of all the driven qubits within full scale"};
}

const Row kRows[] = {
    {"rabi_in_group", "drive_amp", "the amplitude of the \"R\" pulses, as a fraction of full scale", "",
     "the drive channel", drive_amplitude},
    {"spectrum", "drive_amp", "the amplitude of the drive pulse, as a fraction of full scale", "",
     "the drive channel", drive_amplitude},
    {"spectrum_2d", "drive_amp", "the amplitude of the drive pulse, as a fraction of full scale", "",
     "the drive channel", drive_amplitude},
    {"powershift", "power", "the readout amplitude of every read qubit, as a fraction of full scale", "",
     "the readout line", readout_amplitude},
    {"allxy_drag", "lamb", "an offset to the DRAG coefficient (beta) of the \"R\" gate, in seconds", " s",
     "the drive channel", drag_offset},
};

// x rounded to three significant digits towards the range's inside (`up`
// for its low end), so that the stated end still works.
double rounded(double x, bool up) {
  if (x == 0 || !std::isfinite(x)) return x;
  const int e = static_cast<int>(std::floor(std::log10(std::abs(x)))) - 2;
  const double scaled = x / std::pow(10.0, e);
  long long m = static_cast<long long>(up ? std::ceil(scaled - 1e-9) : std::floor(scaled + 1e-9));
  // Through text, so that the number is the one its digits say; a step
  // further in when that lies beyond x.
  const auto value = [e](long long digits) {
    const std::string text = std::to_string(digits) + "e" + std::to_string(e);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  double out = value(m);
  if (up ? out < x : out > x) out = value(up ? m + 1 : m - 1);
  return out;
}

}  // namespace

std::optional<std::string> explain_full_scale(std::string_view module, const app::Recipe& recipe,
                                              const platform::razud::FullScaleError& error) {
  const Row* row = nullptr;
  for (const auto& r : kRows)
    if (r.module == module) row = &r;
  if (!row) return std::nullopt;
  const Value* at_point = error.point().find(Value(row->argument));
  Value given;
  if (at_point) {
    given = *at_point;
  } else if (recipe.contains(row->argument)) {
    given = recipe.get(row->argument);
  }
  if (given.is_bool() || !given.is_number()) return std::nullopt;
  try {
    platform::razud::Connection server(app::s);
    const auto found = row->find(Failure{recipe, error, server});
    if (!found) return std::nullopt;
    const std::string arg = row->argument;
    std::string text = arg + " = " + given.repr() + " drives " + row->drives + " of " + error.element() +
                       " beyond full scale. " + arg + " is " + row->meaning + "; ";
    if (found->range.empty()) {
      text += "no value works: " + found->why_empty;
    } else {
      text += "with the chip's calibration, values from " + base::repr_real(rounded(found->range.lo, true)) +
              " to " + base::repr_real(rounded(found->range.hi, false)) + row->unit + " work";
    }
    return text + ". (" + error.message() + ")";
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace korvendal::templates
