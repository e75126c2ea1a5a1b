// How long one point of an experiment lasts, checked before any task starts:
// the instruments place every pulse and capture on a clock of whole
// femtoseconds in 64-bit integers, which ends near 9223 s, so a point lasts
// at most kLongestWait (9000 s) in all.
//
// What a point lasts, as the checks count it:
//   the "R" pulses of each driven qubit, each of its width, plateau and
//   buffer (gate.R.Q.params, as the experiment plays them: rabi's own
//   buffer and width, the spectroscopies' duration as the plateau), as many
//   as the experiment plays (waveform_memory.hpp; drag's N_repeat times
//   three), of the driven qubit whose pulses last longest;
//   the wait of t1 (its longest `delay`) and of ramsey (its `delay`);
//   the readout of the read qubit whose readout lasts longest: its Measure
//   gate's duration, space and buffer.
// Besides, a point plays waits of microseconds (barriers, the bias set-up),
// which the 223 s beyond 9000 s keep.
//
// The settings and arguments named, each a time: the "R" gate's buffer, the
// wait, and the Measure gate's buffer and space. Each may be from 0 to what
// the others leave (its range, with the others as they are; a value is taken
// only within it). A point that lasts longer is refused by a ValueError:
// naming the one that makes it longest when it alone would bring the point
// within 9000 s:
//   "t1: gate.R.Q0.params.buffer must be a time from 0 to 4499.999 seconds
//   (t1 plays 2 "R" pulses of Q0, each of its width, plateau and buffer,
//   (...) s in all, ...), got 5000.0"
// else the ones that together do, with what they may last together:
//   "t1: gate.R.Q0.params.buffer and delay must together be at most
//   8999.999998 seconds, twice gate.R.Q0.params.buffer plus delay (...),
//   got 4500.0 and 9000.0"
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// The range of one of the times named above (its key, or the wait's
// argument) with the others as `args` and `reads` give them: "a time from 0
// to X seconds", with why, for the refusal of a value of another kind.
struct PointTimeRange {
  std::string range, why;
};
PointTimeRange point_time_range(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads,
                                const std::string& key);

// Refuses a point that lasts longer than it may (above), once the settings
// have passed their kinds (setting_ranges.hpp).
void check_point_time(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
