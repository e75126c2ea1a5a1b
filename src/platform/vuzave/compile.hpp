// The compile driver: a circuit in its Python form becomes the compiled code
// of one point.
//
// Directives may stand anywhere and repeat; a conflicting repeat is an error.
// ("!arch", ref) is recorded, ("!import", module, name) picks the library
// (without one, the options' library), ("!path", dir) is accepted.
//
// Per statement, in circuit order and depth first: the declared default
// arguments are written out (a bare "R" compiles as ("R", 0)); a gate with a
// virtual-Z rule passes through it with a phase list of 0.0 per target
// element; a decomposition's statements are compiled in its place, its with
// clause handed to each; an opaque runs with its gate's configured parameters
// (asked once per compile) and the overrides in force. Every element a
// target names starts at time 0 with phases 0.
//
// Output: the schedule per channel target, the waveforms per address (pieces
// on one address summed; on an I/Q channel, I and Q relative to the
// channel's oscillator, formed on the expressions), the captures per
// classical bit, the end time per element, the arch, signal and shots.
//
// Errors: a failing item ends the compile with its own error kind, the
// message prefixed with the item's position and form
// ("circuit[7] (('R', 0), ('Q0', 'Q1')): ..."); nothing partial is returned.
// A channel with real plays whose address cannot be resolved fails the same
// way, prefixed with "channel (...): "; one with only empty plays is left
// out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/context.hpp"
#include "platform/vuzave/library.hpp"

namespace platform::vuzave {

struct CompileOptions {
  const Library* library = nullptr;  // used when the circuit has no "!import"
  std::int64_t signal = 0;
  std::int64_t shots = 0;
};

VUzavEode compile(const base::Value& circuit, CompileConfig& config, const CompileOptions& options = {});

// The opaque statements of the circuit, in the order they run (those placed
// through call_opaque one level deeper), instead of the compiled code.
std::vector<Expanded> expand(const base::Value& circuit, CompileConfig& config, const CompileOptions& options = {});

// Raises an error of the same kind as `e` with `prefix` before its message.
[[noreturn]] void rethrow_prefixed(const base::Error& e, const std::string& prefix);

}  // namespace platform::vuzave
