#include "korvendal/task/mcp/setting_ranges.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace rz = platform::razud;

[[noreturn]] void refuse(std::string_view tool, const std::string& key, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(std::string(tool) + ": " + key + " must be " + range + " (" + why + "), got " +
                         given.repr());
}

std::string number(double x) { return base::repr_real(x); }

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

// A tone an element plays: the gate setting that gives its frequency.
struct Tone {
  std::string key;  // "gate.R.Q0.params.frequency"
  Value given;
};

// An element whose waveform channels play tones around its LO (and whose
// digitiser, for a readout line, records them).
struct Element {
  std::string name, where;  // "Q0", "the drive channel of Q0 (AWG1.CH1)"
  Value rate, lo, length;   // as the tree gives them
  std::vector<Tone> tones;
  double pulse = 0;    // its shortest pulse, seconds (0: none known)
  double longest = 0;  // its longest pulse, seconds
  double usual_rate = rz::kDefaultSampleRate;
  double samples = 0;  // its waveform memory
  double pulses = 1;   // pulses of `longest` that the memory holds at once
  std::optional<double> digitiser;  // a readout line's digitiser rate, as it is or the usual one
  std::string digitiser_where;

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
};

// The least rate that plays tones up to `offset` from the LO and holds a
// sample of a pulse `pulse` long.
double least_rate(double offset, double pulse) {
  double least = offset > 0 ? above_in_digits(2 * offset) : 0.0;
  if (pulse > 0) least = std::max(least, up_to_digits(1 / pulse));
  return least > 0 ? least : 1.0;
}

[[noreturn]] void refuse_rate(std::string_view tool, const Element& e, double offset) {
  refuse(tool, e.rate_key(),
         "a rate from " + number(least_rate(offset, e.pulse)) + " to " + number(e.most_rate()) + " samples per second",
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

void check_element(std::string_view tool, const Element& e) {
  const auto lo = frequency_of(e.lo);
  const auto rate = rate_of(e.rate);
  std::vector<double> tones;
  for (const Tone& t : e.tones) {
    if (const auto f = rz::setting_number(t.given)) tones.push_back(*f);
  }
  const double half = e.half_band(rate ? *rate : e.usual_rate);
  const std::string band_of = e.where + (e.digitiser ? " and " + e.digitiser_where : std::string());
  // The LOs that hold the element's tones within its band.
  const auto refuse_lo = [&] {
    std::string range = "a frequency of at least 0 Hz";
    if (!tones.empty()) {
      const auto [low, high] = std::minmax_element(tones.begin(), tones.end());
      range = "a frequency from " + number(std::max(0.0, above_in_digits(*high - half))) + " to " +
              number(below_in_digits(*low + half)) + " Hz";
    }
    refuse(tool, e.lo_key(), range,
           "the tones of " + band_of + " must lie within " + number(half) + " Hz of its LO" + band_rule(e),
           e.lo);
  };
  if (!lo) refuse_lo();
  const auto offset_of = [&](double f) { return std::abs(f - *lo); };
  double offset = 0;
  for (const double f : tones) offset = std::max(offset, offset_of(f));
  // (A clock at which the pulses no longer fit the memory is named when they
  // fit at the usual clock; else the memory check names what makes them
  // long.)
  if (!rate || *rate > rz::kMostRate || (*rate > e.most_rate() && e.most_rate() >= e.usual_rate))
    refuse_rate(tool, e, offset);
  const std::string in_band = "a frequency from " + number(above_in_digits(*lo - half)) + " to " +
                              number(below_in_digits(*lo + half)) + " Hz";
  // An LO so large that its band holds no frequency of eight digits (1e308
  // Hz) makes no range of tones possible: the LO is named.
  const bool band_named = above_in_digits(*lo - half) <= below_in_digits(*lo + half);
  const std::string band = band_text(e, *lo, half);
  if (!band_named) {
    for (const double f : tones)
      if (!rz::rate_samples(*rate, offset_of(f))) refuse_lo();
  }
  for (const Tone& t : e.tones) {
    if (!rz::setting_number(t.given)) refuse(tool, t.key, in_band, band, t.given);
  }
  // A tone beyond the band: the clock when the usual one would take it, else
  // the tone's frequency (a digitiser's rate is named with the memory it
  // fills: acquisition_memory.hpp); then a clock that holds no sample of a
  // pulse.
  for (const Tone& t : e.tones) {
    const double f = *rz::setting_number(t.given);
    if (!rz::rate_samples(*rate, offset_of(f))) {
      if (rz::rate_samples(e.usual_rate, offset_of(f)) && *rate < e.usual_rate) refuse_rate(tool, e, offset);
      refuse(tool, t.key, in_band, band, t.given);
    }
    // (A tone that the digitiser samples, but not with its width, is left to
    // its check, which names its rate or the readout's duration.)
    if (e.digitiser && !rz::rate_samples(std::max(*e.digitiser, rz::kDefaultDigitiserRate), offset_of(f)))
      refuse(tool, t.key, in_band, band, t.given);
  }
  if (e.pulse > 0 && *rate * e.pulse < 1) refuse_rate(tool, e, offset);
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

// The gates' settings besides frequencies and what the memory checks
// bound, by kind.
enum class Kind { Amplitude, Time, Number, NonZero, NumberOrNone };

struct GateSetting {
  const char* key;
  Kind kind;
};

const GateSetting kDrive[] = {
    {"amp", Kind::Amplitude}, {"alpha", Kind::NonZero}, {"beta", Kind::Number},
    {"delta", Kind::Number},  {"eps", Kind::Number},
};

const GateSetting kReadout[] = {
    {"amp", Kind::Amplitude}, {"ring_up_amp", Kind::Amplitude}, {"buffer", Kind::Time},
    {"space", Kind::Time},    {"edge_z", Kind::Time},           {"phi", Kind::Number},
    {"threshold", Kind::Number}, {"bias", Kind::NumberOrNone},
};

void check_gate(std::string_view tool, const std::string& prefix, const Value& params, const std::string& where,
                std::span<const GateSetting> settings) {
  for (const GateSetting& s : settings) {
    const Value* v = given_of(params, s.key);
    if (v == nullptr || (s.kind == Kind::NumberOrNone && v->is_none())) continue;
    const auto x = rz::setting_number(*v);
    const std::string key = prefix + s.key;
    switch (s.kind) {
      case Kind::Amplitude:
        if (!x || std::abs(*x) > 1)
          refuse(tool, key, "an amplitude from -1.0 to 1.0 of the channel's full scale",
                 where + " plays samples within its full scale", *v);
        break;
      case Kind::Time:
        if (!x || *x < 0 || *x > kLongestWait)
          refuse(tool, key, "a time from 0 to " + number(kLongestWait) + " seconds", kLongestWaitWhy, *v);
        break;
      case Kind::NonZero:
        if (!x || *x == 0) refuse(tool, key, "a finite number other than 0", "the gate divides by it", *v);
        break;
      case Kind::Number:
      case Kind::NumberOrNone:
        if (!x) refuse(tool, key, s.kind == Kind::Number ? "a finite number" : "None or a finite number",
                       "the gate computes with it", *v);
        break;
    }
  }
}

// A time of a gate from 0 to what `room` seconds leave beside `other`
// seconds (of a memory, or the clock); where `other` alone does not fit, the
// check that bounds it names it, and here only the kind is checked.
void check_time(std::string_view tool, const std::string& key, const Value* v, double room, double other,
                const std::string& why) {
  if (v == nullptr) return;
  const auto x = rz::setting_number(*v);
  if (x && *x >= 0 && (fits_within(*x + other, room) || !fits_within(other, room))) return;
  refuse(tool, key, "a time from 0 to " + number(down_to_digits(std::max(0.0, room - other))) + " seconds", why, *v);
}

// The time setting `key` of a gate as a number (its default when the tree
// holds none; 0 when it is no time).
double time_or(const Value& params, const char* key, double fallback) {
  const Value* v = given_of(params, key);
  const auto x = v ? rz::setting_number(*v) : std::optional<double>(fallback);
  return x && *x > 0 ? *x : 0.0;
}

std::string holds(const Element& e) {
  return ", whose waveform memory holds " + std::to_string(static_cast<long long>(e.samples)) + " samples, " +
         number((e.samples) / *rate_of(e.rate)) + " s at " + number(*rate_of(e.rate)) + " samples per second";
}

// The "R" gate's width and plateau (times from 0 to what the waveform
// memory holds of the experiment's pulses: the memory check names the
// longest; here a value that is no time) and buffer (its pulses and their
// buffers end within the clock).
void check_drive_times(std::string_view tool, const std::string& prefix, const Value& params, const Element& e) {
  const double count = std::max(1.0, r_pulses(tool));
  const double rate = *rate_of(e.rate);
  const double per = std::floor((e.samples - 2) / count) / rate;
  const std::string why = std::string(tool) + " plays " + number(count) + " \"R\" pulses of width plus plateau on " +
                          e.where + holds(e);
  for (const char* key : {"width", "plateau"}) {
    const Value* v = given_of(params, key);
    const auto x = v ? rz::setting_number(*v) : std::nullopt;
    if (v == nullptr || (x && *x >= 0)) continue;
    const char* other = std::string_view(key) == "width" ? "plateau" : "width";
    check_time(tool, prefix + key, v, per, time_or(params, other, 0.0), why);
  }
  check_time(tool, prefix + "buffer", given_of(params, "buffer"), kLongestWait / count, 0.0,
             std::string(tool) + " plays " + number(count) + " \"R\" pulses, each with its buffer, and " +
                 kLongestWaitWhy);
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

ToneBands check_read(std::string_view tool, const WaveformMemoryReads& r) {
  ToneBands bands;
  const Value& memory = *r.answers[0];
  const auto answer = [&](std::size_t i) -> const Value* {
    const Value* v = i < r.answers.size() && r.answers[i] ? &*r.answers[i] : nullptr;
    return v && v->is_dict() ? v : nullptr;
  };
  for (std::size_t i = 0; i < r.driven.size(); ++i) {
    const std::string& q = r.driven[i];
    const Value* params = answer(1 + i);
    auto e = params ? element_of(memory, q, "the drive channel of " + q) : std::nullopt;
    if (!e) continue;
    const std::string prefix = "gate.R." + q + ".params.";
    if (auto t = tone_of(*params, prefix, {"frequency", "freq"})) e->tones.push_back(std::move(*t));
    // (rabi's width is its argument, whose check names its longest.)
    e->pulse = e->longest = time_or(*params, "plateau", 0.0) + (tool == "rabi" ? 0.0 : time_or(*params, "width", 5e-09));
    e->pulses = std::max(1.0, r_pulses(tool));
    check_element(tool, *e);
    check_drive_times(tool, prefix, *params, *e);
    check_gate(tool, prefix, *params, e->where, kDrive);
    bands.drive.push_back(band_of_element(*e, q, prefix + "frequency", *params));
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
    const double duration = time_or(*params, "duration", 0.0);
    if (duration > 0 && (line->pulse == 0 || duration < line->pulse)) line->pulse = duration;
    line->longest = std::max(line->longest, played);
    read_on.emplace_back(i, static_cast<std::size_t>(line - lines.begin()));
  }
  for (const Element& line : lines) check_element(tool, line);
  for (const auto& [i, l] : read_on) {
    const Value& params = *answer(1 + r.driven.size() + 2 * i);
    const std::string prefix = "gate.Measure." + r.read[i] + ".params.";
    check_readout_times(tool, prefix, params, lines[l]);
    check_gate(tool, prefix, params, lines[l].where, kReadout);
    bands.readout.push_back(band_of_element(lines[l], r.read[i], prefix + "frequency", params));
  }
  return bands;
}

}  // namespace

ToneBands check_setting_ranges(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  // (The qubits have passed their check: a list not read for ahead is now;
  // the read repeated by the memory checks is answered from this one.)
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return {};
  return check_read(tool, r);
}

}  // namespace korvendal::task::mcp
