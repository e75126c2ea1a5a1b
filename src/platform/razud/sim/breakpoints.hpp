// Where a waveform's expression may change: the breakpoints that the
// simulated instruments cut a waveform at, so that a stretch between two of
// them (a plateau, a tone held on) is taken as one piece whatever its length.
#pragma once

#include <vector>

#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

// Appends every breakpoint of `wave` within [from, to]: its pieces' own
// (where the expressions that make it meet) and any assigned to it (a
// stack's terms one by one, those that reach into [from, to] only). Not
// sorted; `sort_breakpoints` sorts them and drops repeats.
void add_breakpoints(const waveforms::Wave& wave, double from, double to, std::vector<double>& out);
void sort_breakpoints(std::vector<double>& out);

}  // namespace platform::razud::sim
