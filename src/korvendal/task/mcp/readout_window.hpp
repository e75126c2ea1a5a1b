// Whether the digitisers demodulate the readouts they record, checked before
// any task starts, once the lines' rates and the readouts' durations have
// passed their checks (acquisition_memory.hpp).
//
// A readout line's digitiser starts its record the line's trigger delay
// ("setting.TRIGD", seconds) after its first readout starts, on its trigger
// clock (up to one period, "setting.triggerClockCycle", earlier), and
// demodulates the samples of each Measure gate's "window" ([start, stop) of
// the record's samples; (0, 1024) unless given, cut to the record). The
// readout reaches the digitiser the line's latency (the chip's
// "qubit.latency" of the line, 5e-07 s unless given) after it is played and
// lasts its duration. What is checked, for each read qubit's line:
//   L.setting.triggerClockCycle    a time from 1e-15 to 1.6e-08 seconds (the
//                                  record keeps up to 1.6e-08 s of the clock
//                                  beside the readout: readouts.hpp)
//   gate.Measure.Q.params.window   None, or two ints, the samples [start, stop),
//                                  0 <= start < stop <= the samples of the
//                                  readout's duration at the line's rate
//   L.setting.TRIGD                a time from 0 seconds such that the window
//                                  overlaps the readout for at least half of
//                                  the shorter of the two, however the
//                                  clock places the record
// A bool is no number. A setting the tree does not hold is the compiler's
// default (TRIGD 0, triggerClockCycle 8e-09) and is checked as that.
//
// The rule and its words are one with the simulated instruments'
// (platform/razud/record_window.hpp), which refuse the same at every point
// of a task that no tool checked. A setting outside its kind or range is
// refused by a ValueError naming it, its unit and a range whose both ends
// work:
//   "t1: M0.setting.TRIGD must be a time from 0.0 to 1.988e-06 seconds (the
//   digitiser of the readout line M0 (AD1.CH1) starts its record the trigger
//   delay after the readout of Q0 starts, up to one period of its trigger
//   clock (8e-09 s) before, and demodulates samples 0 to 1024 of it at
//   1000000000.0 samples per second; the readout reaches it 5e-07 s after it
//   is played and lasts its duration (2e-06 s), and the window must overlap
//   it for at least half of the shorter of the two), got 500"
// Where no trigger delay serves a window that is given, the window is named.
#pragma once

#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// Checks experiment `tool`'s readout windows against what `reads` found (the
// read qubits' Measure gates and lines, the server's "waveform_memory"
// answer), once its qubits have passed their check (reading what was not
// read ahead).
void check_readout_windows(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
