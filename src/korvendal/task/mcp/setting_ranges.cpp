#include "korvendal/task/mcp/setting_ranges.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/digit_ranges.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/gate_ranges.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/point_time.hpp"
#include "korvendal/task/razud/templates/rabi_gate.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Band;
using base::least_where;
using base::most_beside;
using base::most_where;

using base::Value;
namespace rz = platform::razud;
[[noreturn]] void refuse(std::string_view tool, const std::string& key, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(rz::setting_refusal(tool, key, range, why, given));
}

std::string number(double x) { return base::repr_real(x); }

// Whether experiment `tool` plays an amplitude argument of its own in place
// of the gate's "amp", which it then never plays: the "R" gate's (`drive`)
// as rabi's and the spectroscopies' drive_amp, the Measure gate's as
// powershift's power (argument_ranges.hpp checks the argument).
bool amp_of_argument(std::string_view tool, bool drive) {
  if (drive) return tool == "rabi" || tool == "spectrum" || tool == "spectrum_2d";
  return tool == "powershift";
}

// A gate's setting as given; nullptr where the gate takes its default (no
// entry). None is given: the gate library computes with it, and only the
// Measure gate's bias takes it (for none).
const Value* given_of(const Value& params, const char* key) {
  return params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
}

// A frequency setting of an element: a number of at least 0 Hz.
std::optional<double> frequency_of(const Value& v) {
  const auto x = rz::setting_number(v);
  return x && *x >= 0 ? x : std::nullopt;
}

std::optional<double> rate_of(const Value& v) {
  const auto x = rz::setting_number(v);
  return x && rz::rate_in_range(*x) ? x : std::nullopt;
}

// The least clock that holds a sample of a pulse `pulse` (> 0) seconds long,
// as a refusal names it (and the instruments refuse a pulse below).
using rz::pulse_rate;

// A tone an element plays: the gate setting that gives its frequency, and
// the "R" gate's detuning, which the drive plays on top of it.
struct Tone {
  std::string key;  // "gate.R.Q0.params.frequency"
  Value given;
  std::string shift_key;  // "gate.R.Q0.params.delta"; empty for a readout
  const Value* shift = nullptr;
  // The detuning plays on a carrier of its own (u3.hpp): the tone lies up
  // to |frequency - LO| + |detuning| from the LO.
  bool own_carrier = false;

  std::optional<double> frequency() const { return rz::setting_number(given); }
  double shift_value() const { return shift ? rz::setting_number(*shift).value_or(0.0) : 0.0; }
  // The frequency the tone reaches at the frequency f and detuning s, as the
  // instruments bound it around the LO `lo`.
  double reach(double f, double s, double lo) const {
    return own_carrier ? f + (f >= lo ? std::abs(s) : -std::abs(s)) : f + s;
  }
  // The tone played; nothing when it is no finite number.
  std::optional<double> played(double lo) const {
    const auto f = frequency();
    if (!f || !std::isfinite(reach(*f, shift_value(), lo))) return std::nullopt;
    return reach(*f, shift_value(), lo);
  }
};

// A part of a drive's pulse: the "R" gate's width or plateau, or the
// experiment's argument played in its place.
struct PulsePart {
  std::string key;  // "gate.R.Q0.params.width", or rabi's "width"
  Value given;
  double value = 0;  // seconds (0 where it is no time)
  double most = 0;   // the longest it may be beside the other part, as named
};

// An element whose waveform channels play tones around its LO (and whose
// digitiser, for a readout line, records them).
struct Element {
  std::string name, where;  // "Q0", "the drive channel of Q0 (AWG1.CH1)"
  Value rate, lo, length;   // as the tree gives them
  std::vector<Tone> tones;
  std::vector<PulsePart> parts;  // a drive's width and plateau
  double pulse = 0;    // its shortest pulse, seconds (0: none known)
  double longest = 0;  // its longest pulse, seconds
  double usual_rate = rz::kDefaultSampleRate;
  double samples = 0;  // its waveform memory
  double pulses = 1;   // pulses of `longest` that the memory holds at once
  std::optional<double> digitiser;  // a readout line's digitiser rate, as it is or the usual one
  std::string digitiser_where;
  // The names of its waveforms that a drive gate may play on, as the server
  // answers them (none where it answers none).
  std::optional<std::vector<std::string>> drives;

  std::string rate_key() const { return name + "." + rz::kSampleRateKey; }
  std::string lo_key() const { return name + "." + rz::kLoKey; }
  std::string length_key() const { return name + "." + rz::kWaveformLengthKey; }
  // How far from the LO its tones may lie: half its rate, and for a line
  // half its digitiser's rate less the width of the shortest readout's tone
  // in frequency (1 / its duration), which the digitiser records whole.
  double half_band(double rate) const { return digitiser ? std::min(rate / 2, digitiser_half(*digitiser)) : rate / 2; }
  double digitiser_half(double rate) const { return rate / 2 - (pulse > 0 ? 1 / pulse : 0.0); }
  // The highest clock: the most, and what the memory holds of its pulses.
  double most_rate() const {
    double most = rz::kMostRate;
    if (longest > 0) most = std::min(most, down_to_digits(std::floor((samples - 2) / pulses) / longest));
    return most;
  }
  std::vector<double> played(double lo) const {
    std::vector<double> out;
    for (const Tone& t : tones)
      if (const auto p = t.played(lo)) out.push_back(*p);
    return out;
  }
};

bool all_within(const std::vector<double>& tones, const Band& band) {
  return std::all_of(tones.begin(), tones.end(), [&](double f) { return band.holds(f); });
}

// The least clock whose band (half the clock, either side of `lo`) holds
// every tone of `played`.
double tone_rate(const std::vector<double>& played, double lo) {
  double offset = 0;
  for (const double f : played) offset = std::max(offset, std::abs(f - lo));
  if (!(offset > 0)) return 0;
  const double start = above_in_digits(2 * offset);
  const auto holds = [&](double rate) { return all_within(played, Band::around(lo, rate / 2)); };
  const double least = least_where(start, 2 * start + 1e3, holds);
  return std::isnan(least) ? start : least;
}

// The clocks an element's refusal names: the least that holds its tones
// and a sample of its shortest pulse, and the most.
double least_rate(const Element& e, double lo) {
  double least = tone_rate(e.played(lo), lo);
  if (e.pulse > 0) least = std::max(least, pulse_rate(e.pulse));
  return least > 0 ? least : 1.0;
}

// The least a part of a drive's pulse may be, beside the other part
// `other`, for the pulse to hold a sample at `rate` (0 where the other holds
// one alone).
double part_least(double rate, double other) {
  const auto holds = [&](double s) { return s + other > 0 && rate >= pulse_rate(s + other); };
  if (holds(0)) return 0;
  const double start = up_to_digits(std::max({1 / rate - other, other * 1e-7, 1e-300}));
  const double s = least_where(start, start + 2 / rate, holds);
  return std::isnan(s) ? start : s;
}

// The range of a part of a drive's pulse at `rate`: a pulse of no length
// plays nothing and may be; else it holds a sample.
std::string part_range(const PulsePart& p, double other, double rate) {
  const double least = part_least(rate, other);
  const std::string range =
      "a time from " + (least > 0 ? number(least) : std::string("0")) + " to " + number(p.most) + " seconds";
  return least > 0 && other == 0 ? "0 or " + range : range;
}

// The element's clock, or the usual one where it gives none.
double clock_of(const Element& e) { return rate_of(e.rate).value_or(e.usual_rate); }

std::string holds(const Element& e) {
  return ", whose waveform memory holds " + std::to_string(static_cast<long long>(e.samples)) + " samples, " +
         number(e.samples / clock_of(e)) + " s at " + number(clock_of(e)) + " samples per second";
}

// Why a part of a drive's pulse has its range: what the memory holds of the
// experiment's pulses, and the sample the pulse holds at `rate`.
std::string part_why(std::string_view tool, const Element& e, double other, double rate) {
  const double count = std::max(1.0, r_pulses(tool));
  std::string why = std::string(tool) + " plays " + std::to_string(static_cast<long long>(count)) +
                    (count == 1 ? " \"R\" pulse" : " \"R\" pulses") + " of width plus plateau on " + e.where +
                    holds(e);
  if (part_least(rate, other) > 0)
    why += "; it samples each at " + number(rate) + " samples per second, and a pulse (here " + number(other) +
           " s besides this part) holds at least one sample unless it is 0 s long";
  return why;
}

// The part of a drive's pulse named when the pulse is too short for `rate`:
// the longer (the width of two alike).
[[noreturn]] void refuse_part(std::string_view tool, const Element& e, double rate) {
  const PulsePart& a = e.parts[0];
  const PulsePart& b = e.parts[1];
  const bool first = a.value >= b.value;
  const PulsePart& p = first ? a : b;
  const double other = (first ? b : a).value;
  refuse(tool, p.key, part_range(p, other, rate), part_why(tool, e, other, rate), p.given);
}

void refuse_tone_at(std::string_view tool, const Element& e, double lo, double rate);

[[noreturn]] void refuse_rate(std::string_view tool, const Element& e, double lo) {
  const double least = least_rate(e, lo), most = e.most_rate();
  // No clock holds both what makes the least and the memory: the short
  // pulse, or else the farthest tone, is named at the clock that holds the
  // longest pulses.
  if (least > most) {
    if (e.pulse > 0 && pulse_rate(e.pulse) > most && e.parts.size() == 2) refuse_part(tool, e, most);
    if (tone_rate(e.played(lo), lo) > most) refuse_tone_at(tool, e, lo, most);
  }
  double offset = 0;
  for (const double f : e.played(lo)) offset = std::max(offset, std::abs(f - lo));
  refuse(tool, e.rate_key(),
         least > most ? "a rate of at least " + number(least) + " samples per second, for a sample of its shortest "
                        "pulse, and at most " + number(most) + ", for its longest, and none is"
                      : "a rate from " + number(least) + " to " + number(most) + " samples per second",
         e.where + " plays its tones up to " + number(offset) +
             " Hz from its LO and samples within half its rate of it" +
             (e.pulse > 0 ? ", at least one sample of its " + number(e.pulse) + "-s pulse" : std::string()) +
             (e.longest > 0 ? ", and its waveform memory holds " + std::to_string(static_cast<long long>(e.samples)) +
                                  " samples"
                            : std::string()),
         e.rate);
}

// How the band of an element comes about.
std::string band_rule(const Element& e) {
  return e.digitiser ? ": half its rate, and half its digitiser's rate less the width of its readout's tone in "
                       "frequency (1 / its duration)"
                     : ": half its rate";
}

// What makes an element's band: "<where> samples within <half> Hz of its
// LO (<lo> Hz): <rule>".
std::string band_text(const Element& e, double lo, double half) {
  return e.where + (e.digitiser ? " and " + e.digitiser_where : std::string()) + " samples within " + number(half) +
         " Hz of its LO (" + number(lo) + " Hz)" + band_rule(e);
}

// The band of an element whose settings have passed check_element.
ToneBand band_of_element(const Element& e, const std::string& qubit, const std::string& calibrated_key,
                         const Value& params) {
  ToneBand b;
  b.qubit = qubit;
  b.lo = *frequency_of(e.lo);
  b.half = e.half_band(*rate_of(e.rate));
  b.band = band_text(e, b.lo, b.half);
  b.calibrated_key = calibrated_key;
  if (const Value* f = given_of(params, "frequency")) b.calibrated = rz::setting_number(*f);
  return b;
}

// The frequencies of a tone whose detuning is `shift`, and the detunings
// of a tone of frequency `f`, that reach within `band` (around `lo`), as
// named: eight digits at or inside the ends moved by the other.
using Range = std::optional<std::pair<double, double>>;

Range range_where(double least, double most, const std::function<bool(double)>& holds) {
  const double middle = least + (most - least) / 2;
  const double a = least_where(up_to_digits(least), middle, holds), b = most_where(-up_to_digits(-most), middle, holds);
  if (!(a <= b)) return std::nullopt;
  return std::make_pair(a, b);
}

Range frequency_range_of(const Tone& t, const Band& band, double lo, double shift) {
  const double by = t.own_carrier ? std::abs(shift) : 0.0;
  return range_where(band.least - (t.own_carrier ? -by : shift), band.most - (t.own_carrier ? by : shift),
                     [&](double f) { return band.holds(t.reach(f, shift, lo)); });
}

Range detuning_range_of(const Tone& t, const Band& band, double lo, double f) {
  const auto holds = [&](double s) { return band.holds(t.reach(f, s, lo)); };
  if (!t.own_carrier) return range_where(band.least - f, band.most - f, holds);
  const double most = f >= lo ? band.most - f : f - band.least;
  const auto r = range_where(-most, most, holds);
  if (!r) return r;
  const double d = std::min(-r->first, r->second);
  return std::make_pair(-d, d);
}

std::string frequency_range(const std::optional<std::pair<double, double>>& r, const char* what) {
  if (!r) return std::string(what) + " within the band, and none of eight digits is";
  return std::string(what) + " from " + number(r->first) + " to " + number(r->second) + " Hz";
}

// The farthest tone of an element from its LO, named with its range at
// `rate`.
void refuse_tone_at(std::string_view tool, const Element& e, double lo, double rate) {
  const Tone* far = nullptr;
  for (const Tone& t : e.tones) {
    const auto p = t.played(lo);
    if (p && (!far || std::abs(*p - lo) > std::abs(*far->played(lo) - lo))) far = &t;
  }
  if (far == nullptr) return;
  const double half = e.half_band(rate);
  const Band band = Band::around(lo, half);
  refuse(tool, far->key, frequency_range(frequency_range_of(*far, band, lo, far->shift_value()), "a frequency"),
         band_text(e, lo, half) + " at the clock that holds its pulses (" + number(rate) + " samples per second)",
         far->given);
}

// The LOs whose band (of `half` Hz) holds every tone of `played`.
std::optional<std::pair<double, double>> lo_range(const std::vector<double>& played, double half) {
  const auto [low, high] = std::minmax_element(played.begin(), played.end());
  const auto holds = [&](double lo) { return lo >= 0 && all_within(played, Band::around(lo, half)); };
  const double a = std::max(0.0, above_in_digits(*high - half)), b = below_in_digits(*low + half);
  const double least = least_where(a, a + (b - a) / 2, holds), most = most_where(b, a + (b - a) / 2, holds);
  if (!(least <= most)) return std::nullopt;
  return std::make_pair(least, most);
}

void check_element(std::string_view tool, const Element& e) {
  const auto lo = frequency_of(e.lo);
  const auto rate = rate_of(e.rate);
  const std::vector<double> played = e.played(frequency_of(e.lo).value_or(0.0));
  const double half = e.half_band(rate ? *rate : e.usual_rate);
  const std::string band_of = e.where + (e.digitiser ? " and " + e.digitiser_where : std::string());
  // The LOs that hold the element's tones within its band.
  const auto refuse_lo = [&] {
    std::string range = "a frequency of at least 0 Hz";
    if (!played.empty()) {
      const auto [low, high] = std::minmax_element(played.begin(), played.end());
      const auto r = lo_range(played, half);
      range = r ? "a frequency from " + number(r->first) + " to " + number(r->second) + " Hz"
                : "a frequency within " + number(half) + " Hz of each of its tones (" + number(*low) + " and " +
                      number(*high) + " Hz), and none is";
    }
    refuse(tool, e.lo_key(), range,
           "the tones of " + band_of + " must lie within " + number(half) + " Hz of its LO" + band_rule(e), e.lo);
  };
  if (!lo) refuse_lo();
  // (A clock at which the pulses no longer fit the memory is named when they
  // fit at the usual clock; else the memory check names what makes them
  // long.)
  if (!rate || *rate > rz::kMostRate || (*rate > e.most_rate() && e.most_rate() >= e.usual_rate))
    refuse_rate(tool, e, *lo);
  const Band band = Band::around(*lo, half);
  const Band sampled = Band::around(*lo, *rate / 2);
  const std::string band_words = band_text(e, *lo, half);
  const auto detuned_words = [&](double f) {
    return band_words + "; the \"R\" gate plays its frequency (" + number(f) + " Hz) detuned by it";
  };
  // An LO so large that its band holds no frequency of eight digits (1e308
  // Hz) makes no range of tones possible: the LO is named.
  if (band.empty()) {
    for (const double f : played)
      if (!sampled.holds(f)) refuse_lo();
  }
  for (const Tone& t : e.tones) {
    if (!t.frequency())
      refuse(tool, t.key, frequency_range(frequency_range_of(t, band, *lo, t.shift_value()), "a frequency"),
             band_words, t.given);
    if (t.shift && !rz::setting_number(*t.shift))
      refuse(tool, t.shift_key, frequency_range(detuning_range_of(t, band, *lo, *t.frequency()), "a detuning"),
             detuned_words(*t.frequency()), *t.shift);
  }
  // A tone beyond the band: its detuning when the frequency alone lies
  // within it; else the clock when the usual one would take the tone, else
  // the tone's frequency (a digitiser's rate is named with the memory it
  // fills: acquisition_memory.hpp).
  const Band usual = Band::around(*lo, e.usual_rate / 2);
  for (const Tone& t : e.tones) {
    const double f = *t.frequency(), shift = t.shift_value();
    const auto range = frequency_range_of(t, band, *lo, shift);
    const auto played_tone = t.played(*lo);
    const auto refuse_tone = [&] { refuse(tool, t.key, frequency_range(range, "a frequency"), band_words, t.given); };
    if (!t.shift_key.empty() && shift != 0 && band.holds(f)) {
      const auto detuning = detuning_range_of(t, band, *lo, f);
      if (!played_tone || !sampled.holds(*played_tone) || !detuning || shift < detuning->first ||
          shift > detuning->second)
        refuse(tool, t.shift_key, frequency_range(detuning, "a detuning"), detuned_words(f), *t.shift);
    }
    if (!played_tone || !sampled.holds(*played_tone)) {
      if (played_tone && usual.holds(*played_tone) && *rate < e.usual_rate) refuse_rate(tool, e, *lo);
      refuse_tone();
    }
    // (A readout tone that the digitiser samples, but not with its width, is
    // left to its check, which names its rate or the readout's duration.)
    if (e.digitiser) {
      if (!Band::around(*lo, std::max(*e.digitiser, rz::kDefaultDigitiserRate) / 2).holds(*played_tone)) refuse_tone();
    } else if (!range || f < range->first || f > range->second) {
      refuse_tone();
    }
  }
  // A clock that holds no sample of a pulse: the clock when the usual one
  // would hold one, else the pulse's longer part.
  if (e.pulse > 0 && *rate < pulse_rate(e.pulse)) {
    if (e.usual_rate >= pulse_rate(e.pulse) && *rate < e.usual_rate) refuse_rate(tool, e, *lo);
    if (e.parts.size() == 2) refuse_part(tool, e, *rate);
    refuse_rate(tool, e, *lo);
  }
  // Each part of a pulse from the least it may be.
  for (std::size_t i = 0; i < e.parts.size(); ++i) {
    const PulsePart& p = e.parts[i];
    const double other = e.parts[1 - i].value;
    if (p.value + other > 0 && p.value < part_least(*rate, other))
      refuse(tool, p.key, part_range(p, other, *rate), part_why(tool, e, other, *rate), p.given);
  }
  if (*rate < least_rate(e, *lo)) refuse_rate(tool, e, *lo);
  // An LO within every tone's band, but outside the range named (a tone
  // beyond the band is named by the checks of its tone, here and of its
  // digitiser).
  if (!played.empty() && all_within(played, band)) {
    const auto r = lo_range(played, half);
    if (!r || *lo < r->first || *lo > r->second) refuse_lo();
  }
  // The length over which the instruments check its waveforms.
  const auto length = rz::setting_number(e.length);
  if (!length || !rz::length_in_range(*length)) {
    refuse(tool, e.length_key(),
           "a time from " + number(rz::kLeastWaveformLength) + " to " + number(rz::kMostWaveformLength) + " seconds",
           "the instruments check the samples of what " + e.where +
               " plays against full scale up to it: at least one sample at the highest clock, and at most the "
               "longest wait",
           e.length);
  }
}

// A time of a gate from 0 to what `room` seconds leave beside `other`
// seconds (of a memory, or the clock); where `other` alone does not fit, the
// check that bounds it names it, and here only the kind is checked.
void check_time(std::string_view tool, const std::string& key, const Value* v, double room, double other,
                const std::string& why) {
  if (v == nullptr) return;
  const auto x = rz::setting_number(*v);
  const double most = most_beside(room, other);
  if (x && *x >= 0 && (*x <= most || !fits_within(other, room))) return;
  refuse(tool, key, "a time from 0 to " + number(most) + " seconds", why, *v);
}

// The time setting `key` of a gate as a number (its default when the tree
// holds none; 0 when it is no time).
double time_or(const Value& params, const char* key, double fallback) {
  const Value* v = given_of(params, key);
  const auto x = v ? rz::setting_number(*v) : std::optional<double>(fallback);
  return x && *x > 0 ? *x : 0.0;
}

// The longest each "R" pulse may be on a drive: what its memory holds of
// the experiment's pulses, seconds.
double per_pulse(std::string_view tool, const Element& e) {
  const double count = std::max(1.0, r_pulses(tool));
  return std::floor((e.samples - 2) / count) / clock_of(e);
}

// A time of what a point lasts that is no time (point_time.hpp names its
// range; a time beyond it is refused there).
void refuse_no_time(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads,
                    const std::string& key, const Value* v) {
  if (v == nullptr) return;
  const auto x = rz::setting_number(*v);
  if (x && *x >= 0) return;
  const PointTimeRange r = point_time_range(tool, args, reads, key);
  refuse(tool, key, r.range, r.why, *v);
}

// The "R" gate's width and plateau that are no time (times from the least
// that holds a sample to what the waveform memory holds of the experiment's
// pulses: the memory check names the longest), and its buffer (its pulses
// and their buffers end within the clock).
void check_drive_times(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads,
                       const std::string& prefix, const Value& params, const Element& e) {
  const double rate = *rate_of(e.rate);
  for (std::size_t i = 0; i < e.parts.size(); ++i) {
    const PulsePart& p = e.parts[i];
    // (An argument in the part's place is the experiment's to check.)
    if (!p.key.starts_with(prefix)) continue;
    const Value* v = given_of(params, p.key.c_str() + prefix.size());
    const auto x = v ? rz::setting_number(*v) : std::nullopt;
    if (v == nullptr || (x && *x >= 0)) continue;
    const double other = e.parts[1 - i].value;
    refuse(tool, p.key, part_range(p, other, rate), part_why(tool, e, other, rate), *v);
  }
  refuse_no_time(tool, args, reads, prefix + "buffer", given_of(params, "buffer"));
}

// The Measure gate's ring-up time and rising edge: the readout plays on its
// line for its duration (or ring-up, when longer) plus its rising edge.
void check_readout_times(std::string_view tool, const std::string& prefix, const Value& params, const Element& line) {
  const double room = (line.samples - 2) / *rate_of(line.rate);
  const std::string why = "the readout plays on " + line.where + " for its duration (or ring-up time) plus its rising "
                          "edge" + holds(line);
  check_time(tool, prefix + "ring_up_time", given_of(params, "ring_up_time"), room,
             time_or(params, "rsing_edge_time", 5e-09), why);
  check_time(tool, prefix + "rsing_edge_time", given_of(params, "rsing_edge_time"), room,
             std::max(time_or(params, "duration", 0.0), time_or(params, "ring_up_time", 5e-08)), why);
}

// The channel the "R" gate of the qubit `e` drives plays its pulse on: a
// name of the qubit's waveforms that reaches an instrument of the chip
// (platform/razud/waveform_channels.hpp), as the server answers them; any
// text where it answers none. A name that reaches none plays the pulse
// nowhere, and the qubit would measure as undriven.
void check_channel(std::string_view tool, const std::string& prefix, const Value& params, const Element& e) {
  const Value* channel = given_of(params, "channel");
  if (channel == nullptr) return;
  const std::string key = prefix + "channel";
  const char* why = "the \"R\" gate plays its pulse on it";
  if (!e.drives) {
    if (!channel->is_text())
      refuse(tool, key, "a channel of " + e.name + " named by a text, such as 'RF'", why, *channel);
    return;
  }
  const std::vector<std::string>& names = *e.drives;
  if (channel->is_text() && std::find(names.begin(), names.end(), channel->as_text()) != names.end()) return;
  std::string range = "one of";
  for (std::size_t i = 0; i < names.size(); ++i) range += (i ? ", " : " ") + base::repr_text(names[i]);
  refuse(tool, key,
         names.empty() ? "a channel of " + e.name + " that reaches an instrument of the chip, and none does" : range,
         "the channels of " + e.name + " that reach an instrument of the chip; " + why, *channel);
}

// An element's waveform channels in the server's answer.
std::optional<Element> element_of(const Value& memory, const std::string& name, const std::string& where) {
  const Value* entry = memory.is_dict() ? memory.as_dict().find(Value(name)) : nullptr;
  if (entry == nullptr || !entry->is_dict()) return std::nullopt;
  const base::Dict& d = entry->as_dict();
  const Value* channel = d.find(Value("channel"));
  const Value* rate = d.find(Value("rate"));
  const Value* lo = d.find(Value("lo"));
  const Value* samples = d.find(Value("samples"));
  const Value* length = d.find(Value("length"));
  if (!channel || !channel->is_text() || !rate || !lo || !samples || !samples->is_int()) return std::nullopt;
  Element e;
  e.name = name;
  e.where = where + " (" + channel->as_text() + ")";
  e.rate = *rate;
  e.lo = *lo;
  e.length = length ? *length : Value(rz::kDefaultWaveformLength);
  e.samples = static_cast<double>(samples->as_int());
  if (const Value* drives = d.find(Value("drives")); drives && drives->is_sequence()) {
    e.drives.emplace();
    for (const Value& n : drives->items())
      if (n.is_text()) e.drives->push_back(n.as_text());
  }
  if (const Value* a = d.find(Value("acquisition")); a && a->is_dict()) {
    const Value* adc = a->as_dict().find(Value("channel"));
    const Value* adcsr = a->as_dict().find(Value("rate"));
    e.digitiser = (adcsr ? rate_of(*adcsr) : std::nullopt).value_or(rz::kDefaultDigitiserRate);
    e.digitiser_where = "its digitiser (" + (adc && adc->is_text() ? adc->as_text() : std::string("?")) + ")";
  }
  return e;
}

// The frequency setting of a gate's tone ("frequency", or the drive's older
// "freq").
std::optional<Tone> tone_of(const Value& params, const std::string& prefix, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Value* v = given_of(params, key)) return Tone{prefix + key, *v};
  }
  return std::nullopt;
}

// The argument that `tool` plays in place of a part of the "R" pulse, as a
// time (0 where it is none: the experiment's own check reports it).
double argument_time(const base::Dict& args, const char* name) {
  const Value* v = args.find(Value(name));
  const auto x = v ? rz::setting_number(*v) : std::nullopt;
  return x && *x > 0 ? *x : 0.0;
}

// A driven qubit's width and plateau as the experiment plays them.
std::vector<PulsePart> pulse_parts(std::string_view tool, const base::Dict& args, const std::string& prefix,
                                   const Value& params, const Element& e, std::size_t driven) {
  const auto argument = pulse_argument(tool);
  std::vector<PulsePart> parts;
  const double per = per_pulse(tool, e);
  for (const auto& [key, fallback, width] : {std::tuple{"width", 5e-09, true}, std::tuple{"plateau", 0.0, false}}) {
    if (argument && argument->width == width) {
      const Value* v = args.find(Value(argument->name));
      parts.push_back({argument->name, v ? *v : Value(), argument_time(args, argument->name), 0});
    } else {
      const Value* v = given_of(params, key);
      parts.push_back({prefix + key, v ? *v : Value(fallback), time_or(params, key, fallback), 0});
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const bool is_argument = argument && argument->width == (i == 0);
    // (The argument's longest is what its memory check names.)
    const auto most = is_argument ? most_argument(tool, params, ChannelMemory{e.samples, clock_of(e)}, driven)
                                  : std::nullopt;
    parts[i].most = most ? *most : most_beside(per, is_argument || !argument ? parts[1 - i].value : 0.0);
  }
  return parts;
}

ToneBands check_read(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& r) {
  ToneBands bands;
  const Value& memory = *r.answers[0];
  const auto answer = [&](std::size_t i) -> const Value* {
    const Value* v = i < r.answers.size() && r.answers[i] ? &*r.answers[i] : nullptr;
    return v && v->is_dict() ? v : nullptr;
  };
  for (std::size_t i = 0; i < r.driven.size(); ++i) {
    const std::string& q = r.driven[i];
    const Value* given = answer(1 + i);
    auto e = given ? element_of(memory, q, "the drive channel of " + q) : std::nullopt;
    if (!e) continue;
    const Value params = played_drive_params(tool, *given);
    const std::string prefix = r.drive_set(i) + ".";
    if (auto t = tone_of(params, prefix, {"frequency", "freq"})) {
      t->shift_key = prefix + "delta";
      t->shift = given_of(params, "delta");
      const Value* shape = given_of(params, "shape");
      t->own_carrier = u3::detuning_on_own_carrier(shape ? *shape : Value("cosPulse"));
      e->tones.push_back(std::move(*t));
    } else {
      throw base::ValueError(std::string(tool) + ": gate 'R' on " + base::repr(base::tuple({Value(q)})) +
                             " has no frequency (" + prefix + "frequency): it would play the gate library's "
                             "default 0.5 Hz, where no qubit is driven; set the qubit's drive frequency there");
    }
    e->pulses = std::max(1.0, r_pulses(tool));
    e->parts = pulse_parts(tool, args, prefix, params, *e, r.driven.size());
    const double width = e->parts[0].value, plateau = e->parts[1].value;
    e->pulse = width + plateau;
    // (The argument's longest is named by its own check.)
    const auto argument = pulse_argument(tool);
    e->longest = e->pulse - (argument ? (argument->width ? width : plateau) : 0.0);
    check_element(tool, *e);
    check_drive_times(tool, args, r, prefix, params, *e);
    check_drive_gate(tool, prefix, params, e->where);
    check_channel(tool, prefix, params, *e);
    bands.drive.push_back(band_of_element(*e, q, prefix + "frequency", params));
  }
  // Each read qubit's line: its readout tones and pulses.
  std::vector<Element> lines;
  std::vector<std::pair<std::size_t, std::size_t>> read_on;  // (read qubit, line)
  for (std::size_t i = 0; i < r.read.size(); ++i) {
    const Value* params = answer(1 + r.driven.size() + 2 * i);
    const std::size_t at = 2 + r.driven.size() + 2 * i;
    const Value* probe = at < r.answers.size() && r.answers[at] ? &*r.answers[at] : nullptr;
    if (params == nullptr || probe == nullptr || !probe->is_text()) continue;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const Element& e) { return e.name == probe->as_text(); });
    if (line == lines.end()) {
      auto e = element_of(memory, probe->as_text(), "the readout line " + probe->as_text());
      if (!e) continue;
      lines.push_back(std::move(*e));
      line = lines.end() - 1;
    }
    if (auto t = tone_of(*params, "gate.Measure." + r.read[i] + ".params.", {"frequency"}))
      line->tones.push_back(std::move(*t));
    const double played = std::max(time_or(*params, "duration", 0.0), time_or(*params, "ring_up_time", 5e-08)) +
                          time_or(*params, "rsing_edge_time", 5e-09);
    // (A readout too short for a sample of the usual clock is its
    // duration's fault, which the digitiser's check names with its range:
    // acquisition_memory.hpp.)
    const double duration = time_or(*params, "duration", 0.0);
    if (duration > 0 && pulse_rate(duration) <= line->usual_rate && (line->pulse == 0 || duration < line->pulse))
      line->pulse = duration;
    line->longest = std::max(line->longest, played);
    read_on.emplace_back(i, static_cast<std::size_t>(line - lines.begin()));
  }
  for (const Element& line : lines) check_element(tool, line);
  for (const auto& [i, l] : read_on) {
    const Value& params = *answer(1 + r.driven.size() + 2 * i);
    const std::string prefix = "gate.Measure." + r.read[i] + ".params.";
    check_readout_times(tool, prefix, params, lines[l]);
    for (const char* key : {"buffer", "space"}) refuse_no_time(tool, args, r, prefix + key, given_of(params, key));
    Value played = params;
    if (amp_of_argument(tool, false) && played.is_dict()) played.as_dict().erase(Value("amp"));
    check_readout_gate(tool, prefix, played, lines[l].where);
    bands.readout.push_back(band_of_element(lines[l], r.read[i], prefix + "frequency", params));
  }
  return bands;
}

}  // namespace

bool ToneBand::holds(double frequency) const { return Band::around(lo, half).holds(frequency); }

bool played_in_place(std::string_view tool, std::string_view key) {
  if (tool == "rabi") {
    const auto& own = templates::rabi_gate_settings();
    return std::any_of(own.begin(), own.end(), [&](const auto& s) { return s.first == key; });
  }
  // (The spectroscopies play their tone undetuned; delta sweeps its own.)
  return key == "delta" && (tool == "spectrum" || tool == "spectrum_2d" || tool == "delta");
}

Value played_drive_params(std::string_view tool, const Value& params) {
  if (!params.is_dict()) return params;
  Value played = params;
  base::Dict& d = played.as_dict();
  if (tool == "rabi") {
    for (const auto& [key, value] : templates::rabi_gate_settings()) d.set(Value(key), value);
  } else if (played_in_place(tool, "delta")) {
    d.set(Value("delta"), Value(0));
  }
  if (amp_of_argument(tool, true)) d.erase(Value("amp"));
  return played;
}

ToneBands check_setting_ranges(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  // (The qubits have passed their check: a list not read for ahead is now;
  // the read repeated by the memory checks is answered from this one.)
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return {};
  return check_read(tool, args, r);
}

}  // namespace korvendal::task::mcp
