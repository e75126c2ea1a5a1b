// Whether an experiment's pulses fit the waveform memory of the chip's
// instruments, checked before any task starts.
//
// An instrument channel holds a fixed number of samples (the chip's
// instrument entries; the measurement server answers them per element with
// the clock the tree programs: "waveform_memory"). What an experiment plays
// on a qubit's drive channel is its "R" pulses, each of the gate's width
// plus plateau (from the configuration tree, or the experiment's argument
// in their place), as its circuit plays them:
//   rabi: two pulses of `width` plus plateau;
//   spectrum, spectrum_2d: one pulse of width plus `duration` (its plateau);
//   drag: `N_repeat` times three pulses;
//   ramsey, singleshot, t1: two; opt_pipulse: 30 (15 pairs at most);
//   delta: 60 (15 blocks of four at most); s21, s21vsflux, powershift: none.
// Each pulse counts its length's samples at the channel's clock rounded up
// to a whole sample (what the channel holds of it however the pulses are
// spaced: the gate's buffer parts them). The pulses of one point on all its
// driven qubits together are also bounded by the option max_pulses (below):
// drag's N_repeat is refused by the lesser of the two bounds.
// A read qubit's readout plays on its readout line ("<qubit>.probe") for the
// Measure gate's duration (or its ring-up time, when longer) plus its rising
// edge ("rsing_edge_time", default 5e-09 s). Flux channels hold biases and
// are not bounded.
//
// A pulse that does not fit is refused by a ValueError that leads with what
// makes it long, as the tool's time arguments are:
//   "rabi: width must be a time from 0 to 0.0041943035 seconds (rabi plays
//   two pulses of width plus the "R" gate's plateau (0.0 s) on the drive
//   channel of Q0 (AWG1.CH1), whose waveform memory holds 16777216 samples,
//   0.008388608 s at 2000000000.0 samples per second; a shaped pulse takes
//   about 0.7 to 1.6 s per ms of its length to simulate), got 0.1" (a width,
//   the edges of the pulse, says what its length costs; a plateau is held
//   steady and costs little whatever its length)
//   "drag: N_repeat must be a whole number from 0 to 139810 (...), got 100000"
//   "drag: N_repeat must be a whole number from 0 to 69905 (drag plays three
//   pulses per repetition on each of 2 qubits, and one point plays at most
//   419430 pulses (option max_pulses)), got 100000"
// When the tool's argument at its least (0 s, one repetition) does not fit
// either, the text leads with the configuration entry instead
// ("gate.R.Q0.params.width", "gate.Measure.Q1.params.duration"). The
// longest value named is the least over the qubits involved, and it fits.
// What the server cannot tell (no chip, an element without waveform
// channels, a gate setting that is no number) is left to the instruments,
// which refuse a waveform beyond a channel's memory before sampling it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::task::mcp {

// What the check needs from the measurement server (`app::s`): the chip's
// memory per element ("waveform_memory"), the driven qubits' "R" gates and
// the read qubits' Measure gates and readout lines, and the "measure"
// settings of the circuit builders, asked in one round trip
// together with what the qubit check reads next ("measure.all_qubits" and
// the newest snapshot), so that the call's read memo answers those
// (platform::razud::ReadMemo). The builders' settings are taken from the
// tree that this process's last task on the server started with while the
// server's tree is still that one (its id, asked in the same round trip:
// "tree_id"), and else read in a round trip of their own (also from a
// server that answers no tree id). Nothing is asked for a tool not listed
// above or without qubits; `ahead` (of the qubit check), nothing either for
// a list that the qubit check refuses anyway (a name given twice, more
// names than any chip asked about has), so that the read does not grow
// with what a client sends.
struct WaveformMemoryReads {
  bool complete = false;  // read (or nothing to read); else to be read after the qubit check
  std::vector<std::string> driven, read;
  // "waveform_memory"'s answer, then the gates' and lines' in the order
  // asked; nothing where the server answered an error. A driven qubit's
  // "R" gate is read whole ("gate.R.<q>") and kept as the settings set that
  // it plays (arch/family/played_set.hpp), nothing where it holds none.
  std::vector<std::optional<base::Value>> answers;
  // The tree key of that set, per driven qubit: "gate.R.Q0.params", or
  // "gate.R.Q0.alt" where the entry's default_type names "alt".
  std::vector<std::string> drive_sets;
  // drive_sets[i], or "gate.R.<q>.params" where it was not read.
  std::string drive_set(std::size_t i) const;
  // The tree's "measure" settings, which the circuit builders read
  // (measure_settings.hpp); nothing where the server answered an error.
  std::optional<base::Value> measure;
  // "<element>.biaslst" of each element of the chip's lists in `measure`,
  // in their order, where the server answered one (bias_settings.hpp).
  std::vector<std::pair<std::string, base::Value>> biases;
  // "gate.<gate>" of each gate that the set-up plays by the settings in
  // `measure` (gate_settings.hpp), where the server answered one.
  std::vector<std::pair<std::string, base::Value>> gates;
  // The id of the tree that `measure` and `biases` were taken from (the
  // tree this process kept from its last task's start, which the server
  // still held); empty where they were read from the server.
  std::string settings_tree;
};
WaveformMemoryReads read_waveform_memory(std::string_view tool, const base::Dict& args, bool ahead = true);

// Checks experiment `tool`'s pulses (its arguments by the tool's parameter
// names) against what `reads` found, once its qubits have passed their
// check (reading what was not read ahead).
void check_waveform_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

// The option `max_pulses` (default 419430, what the default waveform
// memory holds of 20-ns pulses; VEDEZ_MAX_PULSES or vedez.ini), read at
// every call: the most pulses one point may play on all its qubits
// together. Every pulse is an expression that the compiler and the
// simulated instruments keep for the whole point, a few kilobytes whatever
// its length or shape, so that the most pulses of the default take about
// 1 GB. ValueError for a value that is no positive integer.
inline constexpr std::int64_t kDefaultMaxPulses = 419430;
std::int64_t max_pulses();

// The "R" pulses experiment `tool` plays back to back on a driven qubit (per
// repetition for drag): 0 for a tool that drives none.
double r_pulses(std::string_view tool);

// The argument that experiment `tool` plays in place of the "R" gate's
// width (rabi's "width") or plateau (the spectroscopies' "duration"), if
// any.
struct PulseArgument {
  const char* name;
  bool width;  // else the plateau
};
std::optional<PulseArgument> pulse_argument(std::string_view tool);

// What an instrument channel holds: whole samples at its clock.
struct ChannelMemory {
  double samples = 0, rate = 0;
};
// The longest value of `tool`'s argument that makes its pulses long or
// many (rabi's width, the spectroscopies' duration, drag's N_repeat) that
// the check lets pass on `qubits` driven qubits whose "R" gates have the
// settings `gate_params` (gate.R.<q>.params) and whose drive channels hold
// `memory`; nothing for a tool without such an argument, or gate settings
// that are no times.
std::optional<double> most_argument(std::string_view tool, const base::Value& gate_params,
                                    const ChannelMemory& memory, std::size_t qubits = 1);

}  // namespace korvendal::task::mcp
