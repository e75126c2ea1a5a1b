// Whether the settings of the gates that every experiment's set-up plays
// beside the experiment's own follow the gate library's rules
// (utils/libs/u3/settings.hpp), checked before any task starts (both tool
// sets), as the gate library checks them where it plays them:
//   "Reset_qc" on each qubit of measure.reset_meas (the active reset), and
//   "iSWAP" on each pair of measure.reset_data (its swaps).
// Each setting the gate's entry holds is checked by the gate's row of the
// library's table, so that a setting the library adds to a row is checked
// here too. The entry is the one the compiler finds: "gate.<gate>.<q>", a
// pair's under the order given or, where the gate's "__order_senstive__" is
// false, the other order; its settings are the set that the compiler plays
// (arch/family/played_set.hpp). A gate the tree does not calibrate, or an
// entry that is no mapping, is left to the compiler. A setting outside its
// rule is refused by a ValueError naming it by its key, in the words of the
// library with what brings the gate in:
//   "t1: gate.iSWAP.Q0_Q1.params.amp1 must be a number from -1.0 to 1.0 (the
//   height of a flux pulse, within the flux channel's full scale; every
//   experiment's set-up plays 'iSWAP' on ('Q0', 'Q1'), a pair of
//   measure.reset_data), got True"
// What the library's rule takes beside numbers plays as the gate reads it:
// a "Reset_qc" whose bias is None plays no pulse.
#pragma once

#include <string_view>

#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// Reads the entries ("gate.<gate>") of the gates that the "measure" settings
// in `reads` bring in, in one round trip, into `reads.gates`; nothing for a
// set-up that plays none of them.
void read_gate_settings(WaveformMemoryReads& reads);

// Checks, for experiment `tool`, the settings of those gates.
void check_gate_settings(std::string_view tool, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
