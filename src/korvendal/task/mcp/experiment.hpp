// How an experiment tool call runs, for every tool set that offers
// experiments (the default tool set here; the workflow tool set likewise):
// its arguments checked before anything is built, then one experiment at a
// time in the process, with standard output silenced, stopping when the
// client cancels the call.
//
//   spec.fn = [](const base::Dict& args) {
//     return call_experiment("rabi", args, [&] { return razud_tools::rabi(...); });
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/value.hpp"

namespace korvendal::task::mcp {

// Runs `entry` under the process-wide experiment lock with the program-wide
// standard output silenced (both released and restored also when `entry`
// throws; its error passes unchanged). The calling thread's current
// cancellation token (the MCP framework's token of the call) governs it:
// cancelled while waiting for the lock, the call gives up at once
// (base::CancelledError), and a cancelled call never takes it, even a free
// one; once the program's stop is under way (platform::mcp::stopping) no
// call takes it, and each waits for the cancel the stop brings (or the
// program's stop itself); cancelled while it runs, the measurement task
// stops before its next point, asks the measurement server to cancel it,
// and the lock is free as soon as `entry` returns.
base::Value run_experiment(const std::function<base::Value()>& entry);

// One experiment tool call: checks its arguments, then runs `entry` as
// run_experiment does; any error, of the check or of the experiment, is
// raised again of its kind in the tool's own words (tool_words.hpp).
// `played`, when given, is what the experiment plays of the arguments (a
// workflow template that runs with its own value of an argument it is
// handed but does not take): the checks of what the call costs (its sweep,
// record and pulses) count it, the checks of the arguments' own ranges
// count `args`.
base::Value call_experiment(std::string_view tool, const base::Dict& args,
                            const std::function<base::Value()>& entry, const base::Dict* played = nullptr);

// Checks an experiment tool's arguments (by the tool's parameter names)
// before any task is built or submitted; every text leads with the tool's
// name and the argument:
// - an argument that the experiment needs left unset (s21vsflux's `freq`
//   and `read_bias`): ValueError "<tool>: <parameter> is not given; give
//   ...";
// - an empty `qubits` (for s21vsflux `qubits_scan`): ValueError "<tool>:
//   <parameter> is empty: no qubits to measure"; an empty s21vsflux
//   `qubits_read` ("... no qubits to read"), spectrum `signal` ("... name the
//   signal to record, such as 'population'") or sweep list ("<tool>:
//   <parameter> is empty: the sweep has no point to measure");
// - the number of sweep points (the product of the sweep lengths) above the
//   option `max_sweep_points` (default 1000000; VEDEZ_MAX_SWEEP_POINTS or
//   vedez.ini): ValueError "<tool>: the sweep over <parameters> has <count>
//   points, more than the limit of <limit> (option max_sweep_points)";
// - the time arguments (rabi's `width`, ramsey's and t1's `delay`, the
//   spectroscopies' `duration`; each entry of a list): a negative or
//   non-finite one, ValueError "<tool>: <parameter> must be a time of at
//   least 0 seconds, got <value>";
// - the whole-number counts (drag's `N_repeat`): a negative one, ValueError
//   "<tool>: <parameter> must not be negative, got <value>";
// - the qubit lists (`qubits`; for s21vsflux `qubits_scan` and
//   `qubits_read`) against the chip's qubits on the measurement server
//   ("measure.all_qubits"): ValueError "<tool>: <parameter>: <n> names, more
//   than the chip's <m> qubits [...]", "<tool>: <parameter>: '<name>' is not
//   a qubit of the chip; the chip's qubits are [...]" (a coupler: "... is a
//   coupler, not a qubit; ..."), "<tool>: <parameter>: '<name>' is given
//   twice";
// - then the numeric settings that the gates and instruments read, in their
//   kinds and ranges (setting_ranges.hpp), the arguments that become tones
//   and counts (argument_ranges.hpp), how long a point lasts, a t1 or ramsey
//   delay with the rest of it (point_time.hpp), the size of the record
//   (record_size.hpp), the readouts against the
//   acquisition memory of the chip's digitisers (acquisition_memory.hpp) and
//   the pulses against the waveform memory of the chip's instruments
//   (waveform_memory.hpp).
// Arguments that cannot be counted (a missing or ill-typed sweep) are left
// to the experiment, which reports them itself.
void check_experiment_arguments(std::string_view tool, const base::Dict& args, const base::Dict* played = nullptr);

// The number of sweep points of experiment `tool` with these arguments, or
// nothing when they cannot be counted.
std::optional<double> sweep_points(std::string_view tool, const base::Dict& args);
// The parameters that experiment `tool`'s sweep is made of (none when it is fixed).
std::vector<const char*> sweep_parameters(std::string_view tool);

// The option `max_sweep_points`, read at every call.
std::int64_t max_sweep_points();

}  // namespace korvendal::task::mcp
