// Whether the "measure" settings of the configuration tree that every
// experiment's circuit builders read lie in their kinds and ranges, checked
// before any task starts (both tool sets), with the words of the other
// settings' refusals:
//   measure.delaybeforerun, delaybeforeread, edge
//                        a time from 0 to 50.0 seconds, as the builders
//                        take it (circuits/measure_settings.hpp)
//   measure.all_qubits, all_couplers
//                        a list of names (texts)
//   measure.qubits_other, reset_meas
//                        a list of names of the chip's qubits
//                        (measure.all_qubits): the other qubits every
//                        readout measures, the qubits the set-up resets
//   measure.reset_data   a list of groups, each a list of pairs of two
//                        different qubits of the chip: the swaps of the
//                        active reset
//   measure.jpa_use, space
//                        where "measure.jpa_on" is "ON" (the amplifiers
//                        pump): a list of names, and a time as above
// A bool is no number anywhere, nor an int beyond the double range; a text
// is no list of names. "measure.jpa_on" may be anything: only the text
// "ON" switches the pump on. A setting the tree does not hold (or a tree
// without "measure") is left to the builders, which name it. A value
// outside is refused by a ValueError naming it:
//   "t1: measure.delaybeforeread must be a time from 0 to 50.0 seconds (the
//   wait after the experiment's pulses, before the readout; ...), got True"
//   "t1: measure.qubits_other must be a list of names of the chip's qubits
//   (the other qubits that every readout measures; the chip's qubits are
//   ['Q0', 'Q1', ...]), got ['Q99']"
#pragma once

#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// Checks the "measure" settings that `reads` found, for experiment `tool`.
void check_measure_settings(std::string_view tool, const WaveformMemoryReads& reads);

// Refuses, for experiment `tool`, a "measure.all_qubits" value (as the
// server holds it) that is no list of names.
void check_chip_qubits(std::string_view tool, const base::Value& all_qubits);

}  // namespace korvendal::task::mcp
