// Whether the flux biases of the chip's elements that every experiment's
// set-up plays are numbers, checked before any task starts (both tool
// sets), as the circuit builders check them where they read them
// (circuits/bias_settings.hpp): the idle bias ("<element>.biaslst.idle_bias")
// and the isolation bias ("<element>.biaslst.iso_bias") of each qubit of
// "measure.all_qubits" and each coupler of "measure.all_couplers". A bias
// the tree holds is an int or a finite real; one it does not hold passes
// (the builders' default). Anything else is refused by a ValueError naming
// it:
//   "t1: Q0.biaslst.idle_bias must be a finite number (the flux bias that Q0
//   holds through an experiment), got '0.1'"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvendal/task/mcp/waveform_memory.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::task::mcp {

// The elements whose biases the last read of this server found: what the
// next call reads beside its first reads (the chip's lists seldom change).
std::vector<std::string> bias_elements_guess();

// Reads "<element>.biaslst" of every element of the chip's lists in
// `reads.measure` (nothing where they are no lists of names: their check
// names them) into `reads.biases`: those of `guessed` from
// `guessed_outcomes` (read beside the first reads), the others in one round
// trip.
void read_bias_settings(WaveformMemoryReads& reads, std::vector<std::string> guessed = {},
                        std::vector<platform::razud::Transport::Outcome> guessed_outcomes = {});

// Takes "measure" and "<element>.biaslst" of the elements it lists from
// `tree` (of id `tree_id`) into `reads`, as their reads of a server of that
// tree answer them, and names the tree in `reads.settings_tree`; false,
// with nothing taken, where a value on their way is held as its text (to
// be read from the server). What the last tree held is kept with it.
bool settings_from_tree(WaveformMemoryReads& reads, const std::shared_ptr<const base::Value>& tree,
                        const std::string& tree_id);

// Checks, for experiment `tool`, the biases that `reads` found.
void check_bias_settings(std::string_view tool, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
