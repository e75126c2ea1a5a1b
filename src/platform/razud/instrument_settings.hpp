// The numeric settings of the instruments that the configuration tree holds
// and the simulated instruments read: each element's clock ("waveform.SR",
// the samples per second its waveform channels play), its local oscillator
// ("setting.LO", Hz) and a readout line's digitiser rate ("adcsr", the
// samples per second it records). The tools' checks and the simulated
// instruments take their kinds and ranges from here:
// - a rate is a number (an int or a real, not a bool) above 0 and at most
//   kMostRate; it must sample the tones it plays or records, which lie up to
//   some offset from the element's LO, so it is above twice that offset (the
//   band of a channel is half its rate either side of the LO); a digitiser's
//   record must hold at least one sample, and so must a drive's pulse that
//   plays (of any length but 0) at its element's clock;
// - an LO frequency is a number from 0 Hz up (the tones must lie within
//   half the rate of it);
// - a waveform's length ("waveform.LEN", seconds: how far the instruments
//   check a waveform without an end against full scale) is a number from
//   kLeastWaveformLength to kMostWaveformLength.
// Errors are the callers': they name the setting by its key.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"

namespace platform::razud {

inline constexpr const char* kSampleRateKey = "waveform.SR";
inline constexpr const char* kLoKey = "setting.LO";
inline constexpr const char* kDigitiserRateKey = "adcsr";
inline constexpr const char* kWaveformLengthKey = "waveform.LEN";

// The length of an element's waveforms where the tree gives none, the
// shortest (one sample at the highest clock) and the longest (the longest
// wait of an experiment: the instruments' clock of femtoseconds ends near
// 9223 s).
inline constexpr double kDefaultWaveformLength = 1e-4;
inline constexpr double kLeastWaveformLength = 1e-12;
inline constexpr double kMostWaveformLength = 9000.0;

// The highest rate of a channel, samples per second: 500 times the usual
// clock, where the simulated chip's drive stepped sample by sample takes
// about a second per 2 us of pulse.
inline constexpr double kMostRate = 1e12;

// The setting's value as a number the instruments take: an int or a real
// that is finite; nothing for anything else (a bool, a text, None, NaN, an
// int beyond the double range).
std::optional<double> setting_number(const base::Value& v);

// Whether `rate` (samples per second) is one a channel takes: a number above
// 0 and at most kMostRate.
bool rate_in_range(double rate);

// Whether `length` (seconds) is a waveform length the instruments take:
// from kLeastWaveformLength to kMostWaveformLength.
bool length_in_range(double length);

// Whether a channel at `rate` samples tones up to `offset` Hz from its LO:
// the rate is above twice the offset.
bool rate_samples(double rate, double offset);

// The least clock at which a pulse `pulse` (> 0) seconds long holds a
// sample, as the refusals name it: 1 / pulse, up to eight digits. A pulse
// holds a sample at `rate` when `rate` is at least this.
double pulse_rate(double pulse);

// The samples a record of `length` seconds at `rate` holds (rounded to a
// whole sample), as a digitiser takes them.
double samples_of_record(double length, double rate);

// "<key> (<value>)": how an instrument's refusal names a setting.
std::string setting_named(const std::string& key, const base::Value& v);

}  // namespace platform::razud
