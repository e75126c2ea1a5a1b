// Where a readout line's digitiser records against the readouts it
// demodulates: the one rule that the tools check before any task and the
// simulated instruments check at every point, with its words.
//
// The digitiser starts its record the line's trigger delay ("setting.TRIGD",
// seconds) after its readouts start, on its trigger clock (up to one period,
// "setting.triggerClockCycle", earlier), and demodulates the samples of each
// readout's window ([start, stop) of the record's samples; (0, 1024) unless
// given, cut to the readout's record). The readout reaches the digitiser the
// line's latency after it is played and lasts its duration. Per line:
//   each start     the readouts a trigger records start together: a readout
//                  that starts later than the line's first (a second Measure
//                  of the line in one circuit) has no record of its own, and
//                  is named
//   trigger clock  a time from kLeastTriggerClock to kRecordSlack seconds (the
//                  record keeps up to kRecordSlack of it beside the readout)
//   each duration  a time of one sample at least, in which the digitiser
//                  records the readout's tone with its width in frequency
//                  (1 / the duration) within half its rate of the line's LO,
//                  up to what a record keeps beside the clock's slack
//                  (least_readout_duration, most_readout_duration): a
//                  readout of no length records nothing. (One that would
//                  be within them at the digitisers' usual rate,
//                  kDefaultDigitiserRate, is the rate's fault: next.)
//   the rate       ("adcsr") from the least at which every readout's tone
//                  lies with its width in frequency within half of it of
//                  the line's LO and the shortest holds a sample
//                  (least_readout_rate), to the digitiser's highest rate
//                  and the most at which the longest readout's record fits
//                  its memory
//   each window    None, or two ints [start, stop) with 0 <= start < stop <=
//                  the samples of its readout's duration at the line's rate
//   trigger delay  a time from 0 seconds at which every window overlaps its
//                  readout for at least half of the shorter of the two,
//                  however the clock places the record
// Every end is named in eight digits, inward (base/digits.hpp,
// base/digit_ranges.hpp), and what it names is what is taken: the next
// double beyond it is refused. A bool is no number. Where no trigger delay
// serves a window that is given, the window is named, else the clock. The
// tools name a readout's duration and the rate in ranges of their own where
// their records bound them more (a raw trace of every shot:
// acquisition_memory.hpp), within these.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::razud {

// The shortest trigger clock: the compiler places a record's start on it in
// whole femtoseconds.
inline constexpr double kLeastTriggerClock = 1e-15;
// What the digitiser may record before a readout starts, seconds: its record
// starts on its clock (8 ns, or 16 ns for a sub-triggered one).
inline constexpr double kRecordSlack = 1.6e-08;
// The window of a readout that gives none, samples.
inline constexpr std::int64_t kDefaultWindowFirst = 0, kDefaultWindowLast = 1024;

// A readout that a line's digitiser demodulates.
struct RecordedReadout {
  std::string name;        // the words say "the readout of <name>"
  std::string window_key;  // what names its window in a refusal
  double duration = 0;     // seconds
  const base::Value* window = nullptr;  // as given; nullptr or None: the default
  std::string duration_key;  // what names its duration in a refusal
  double offset = 0;         // its tone's offset from the line's LO, Hz
  // When it starts, seconds after the line's first readout starts (0: with
  // it).
  double start = 0;
};

// The line's digitiser: its rate (one it takes), the delay from the line's
// drive to it, and its trigger delay and clock as the tree gives them.
struct RecordingLine {
  std::string line, channel;  // "M0", "AD1.CH1"
  double rate = 0, latency = 0;
  base::Value delay_given, clock_given;
  // The samples of one record its acquisition memory keeps.
  double memory = INFINITY;
  // The line's LO (Hz) and its digitiser's highest rate.
  double lo = 0, most_rate = INFINITY;
};

// A setting outside the rule: its key, the range it must lie in, why, and
// what was given.
struct RecordRefusal {
  std::string key, range, why;
  base::Value given;
  // "<key> must be <range> (<why>), got <given>"
  std::string text() const;
};

// The shortest readout a digitiser at `rate` records whose tones lie up to
// `offset` Hz from the line's LO: one sample, and above 1 / (rate / 2 -
// offset), named in eight digits upward (the least of every rate when no
// duration samples the tones).
double least_readout_duration(double rate, double offset);
// The same for the tones `tones` (Hz) of a line whose LO is `lo`, as a band's
// refusal names it: each tone within the eight-digit ends of half the rate
// less the width in frequency (1 / the duration) either side of the LO
// (base::Band).
double least_readout_duration(double rate, double lo, const std::vector<double>& tones);
// The least rate at which a readout of `duration` seconds records those
// tones so and holds a sample, named in eight digits.
double least_readout_rate(double duration, double lo, const std::vector<double>& tones);
// The longest that a record of `samples` at most keeps at `rate` beside the
// clock's slack (kRecordSlack), named in eight digits downward.
double most_readout_duration(double samples, double rate);

// The rates ("adcsr") a line's digitiser takes for its readouts, the
// shortest `shortest` and the longest `longest` seconds long, whose tones
// are `tones` around the LO `lo`: from the least at which the shortest
// (whose tone is the widest in frequency) records every tone so and holds a
// sample (least_readout_rate), to the digitiser's highest rate `most_rate`
// and the most at which a record of the longest beside the clock's slack
// fits `samples`. The one range that the tools name and the instruments
// take.
struct ReadoutRates {
  double least = 0, most = 0;
};
ReadoutRates readout_rates(double shortest, double longest, double lo, const std::vector<double>& tones,
                           double samples, double most_rate);

// The first setting of the line (a readout's start, its clock, a readout's
// duration, its rate, a window, its delay) that the rule refuses, or none.
std::optional<RecordRefusal> check_record_window(const RecordingLine& line,
                                                 const std::vector<RecordedReadout>& readouts);

// The window as given, when it is one the rule takes: two ints [start, stop).
std::optional<std::pair<std::int64_t, std::int64_t>> window_given(const base::Value& window);

}  // namespace platform::razud
