#include "korvendal/task/mcp/argument_ranges.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/count_text.hpp"
#include "base/digit_ranges.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/record_size.hpp"
#include "platform/razud/instrument_settings.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Band;
using base::least_where;
using base::most_where;

using base::Value;
namespace rz = platform::razud;

// What an argument becomes.
enum class Role {
  DriveTone,         // each driven qubit's drive tone, absolute or an offset
  ReadoutTone,       // an offset from each read qubit's readout tone
  SweepCount,        // the points of the sweep
  Number,            // a finite number (what it is: `what`)
};

struct Row {
  std::string_view tool;
  const char* argument;
  Role role;
  const char* what = "";  // of a Number
};

// (The instruments refuse an amplitude beyond full scale at the first point
// that plays it, naming the argument and a range that works.)
constexpr const char* kBias = "a Z bias, in the units of the configured bias entries";
constexpr const char* kAmplitude = "an amplitude, as a fraction of full scale";

// In the order checked (s21's count first: it tells whether the sweep
// reaches its end).
const Row kRows[] = {
    {"s21", "frequency_sample_num", Role::SweepCount},
    {"s21", "frequency_start", Role::ReadoutTone},
    {"s21", "frequency_end", Role::ReadoutTone},
    {"rabi", "drive_amp", Role::Number, kAmplitude},
    {"spectrum", "freq", Role::DriveTone},
    {"spectrum", "drive_amp", Role::Number, kAmplitude},
    {"spectrum_2d", "freq", Role::DriveTone},
    {"spectrum_2d", "drive_amp", Role::Number, kAmplitude},
    {"spectrum_2d", "bias", Role::Number, kBias},
    {"s21vsflux", "freq", Role::ReadoutTone},
    {"s21vsflux", "read_bias", Role::Number, kBias},
    {"drag", "lamb", Role::Number, "an offset to the DRAG coefficient of the \"R\" gate, in seconds"},
    {"powershift", "power", Role::Number, kAmplitude},
    {"powershift", "freq", Role::ReadoutTone},
};

std::string number(double x) { return base::repr_real(x); }

[[noreturn]] void refuse(std::string_view tool, const char* argument, const std::string& range, const std::string& why,
                         const Value& given) {
  throw base::ValueError(std::string(tool) + ": " + argument + " must be " + range + " (" + why + "), got " +
                         given.repr());
}

// Calls f on each value of an argument: a list's (or an array's) items, or
// the value itself.
void each_value(const Value& given, const std::function<void(const Value&)>& f) {
  if (given.is_sequence()) {
    for (const Value& v : given.items()) f(v);
  } else if (given.is_array()) {
    const base::Array& a = given.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) f(a.element(i));
  } else {
    f(given);
  }
}

// ---- tones

// The band of one qubit's tone in the units of the argument: the value v
// plays the tone base + v, which must lie in the band.
struct ToneTerm {
  const ToneBand* band;
  double base;
};

// The tone of each qubit that an argument sets, or nothing where a
// qubit's calibrated tone is no number (the experiment reports that).
std::vector<ToneTerm> tone_terms(const std::vector<ToneBand>& bands, bool absolute) {
  std::vector<ToneTerm> out;
  for (const ToneBand& b : bands) {
    if (absolute) {
      out.push_back({&b, 0.0});
    } else if (b.calibrated) {
      out.push_back({&b, *b.calibrated});
    }
  }
  return out;
}

bool all_hold(const std::vector<ToneTerm>& terms, double v) {
  for (const ToneTerm& t : terms)
    if (!t.band->holds(t.base + v)) return false;
  return true;
}

// Why a tone's range is what it is: for each qubit that bounds an end, how
// its tone is made and what makes its band.
std::string tone_why(const ToneTerm& t, bool absolute, bool readout) {
  if (absolute) return t.band->band;
  return std::string(readout ? "the readout tone of " : "the tone of ") + t.band->qubit + " is its " +
         t.band->calibrated_key + " (" + number(t.base) + " Hz) plus the offset, and " + t.band->band;
}

void check_tone(std::string_view tool, const char* argument, const Value& given, const std::vector<ToneBand>& bands,
                bool absolute, bool readout) {
  const std::vector<ToneTerm> terms = tone_terms(bands, absolute);
  if (terms.empty()) return;
  // The range that every tone's band leaves (its ends as the bands name
  // them, in eight digits), and who bounds its ends.
  double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
  const ToneTerm* low_by = &terms.front();
  const ToneTerm* high_by = &terms.front();
  for (const ToneTerm& t : terms) {
    const Band band = Band::around(t.band->lo, t.band->half);
    const double least = band.least - t.base, most = band.most - t.base;
    if (least > lo) lo = least, low_by = &t;
    if (most < hi) hi = most, high_by = &t;
  }
  std::string why = tone_why(*low_by, absolute, readout);
  if (high_by != low_by) why += "; " + tone_why(*high_by, absolute, readout);
  const char* what = absolute ? "a frequency" : "an offset";
  // The ends named: eight digits at or inside the range, each a tone that
  // every band holds as the experiment adds it up.
  const auto holds = [&](double v) { return all_hold(terms, v); };
  // (NaN where no end is.)
  const double middle = lo + (hi - lo) / 2;
  const double named_lo = std::isfinite(lo) ? least_where(up_to_digits(lo), middle, holds) : NAN;
  const double named_hi = std::isfinite(hi) ? most_where(-up_to_digits(-hi), middle, holds) : NAN;
  const bool none = !(named_lo <= named_hi);
  const std::string range = none ? std::string(what) + " within the bands of all the qubits at once, and none is"
                                 : std::string(what) + " from " + number(named_lo) + " to " + number(named_hi) + " Hz";
  each_value(given, [&](const Value& v) {
    const auto x = rz::setting_number(v);
    if (none || !x || *x < named_lo || *x > named_hi || !all_hold(terms, *x)) refuse(tool, argument, range, why, v);
  });
}

// ---- counts and numbers

void check_count(std::string_view tool, const char* argument, const Value& given, const base::Dict& args) {
  double most = static_cast<double>(max_sweep_points());
  std::string why = std::string("the sweep measures ") + argument + " points, at least one, and a sweep has at most " +
                    std::to_string(max_sweep_points()) + " points (option max_sweep_points)";
  if (const auto room = record_room(tool, args); room && room->points < most) {
    most = room->points;
    why += ", and " + room->words();
  }
  if (given.is_int() && given.as_int() >= 1 && static_cast<double>(given.as_int()) <= most) return;
  refuse(tool, argument, "a whole number from 1 to " + base::count_text(most), why, given);
}

void check_number(std::string_view tool, const char* argument, const Value& given, const char* what) {
  each_value(given, [&](const Value& v) {
    if (!rz::setting_number(v)) refuse(tool, argument, "a finite number", what, v);
  });
}

// Whether s21's sweep reaches its end: two points or more.
bool reaches_end(const base::Dict& args) {
  const Value* n = args.find(Value("frequency_sample_num"));
  return n == nullptr || (n->is_int() && n->as_int() >= 2);
}

}  // namespace

void check_argument_ranges(std::string_view tool, const base::Dict& args, const ToneBands& bands) {
  for (const Row& row : kRows) {
    if (row.tool != tool) continue;
    const Value* given = args.find(Value(row.argument));
    if (given == nullptr) continue;
    switch (row.role) {
      case Role::DriveTone: {
        const Value* absolute = args.find(Value("absolute"));
        check_tone(tool, row.argument, *given, bands.drive, absolute == nullptr || absolute->truthy(), false);
        break;
      }
      case Role::ReadoutTone:
        if (std::string_view(row.argument) == "frequency_end" && !reaches_end(args)) break;
        check_tone(tool, row.argument, *given, bands.readout, false, true);
        break;
      case Role::SweepCount:
        check_count(tool, row.argument, *given, args);
        break;
      case Role::Number:
        check_number(tool, row.argument, *given, row.what);
        break;
    }
  }
}

}  // namespace korvendal::task::mcp
