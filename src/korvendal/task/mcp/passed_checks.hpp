// The checks of an experiment call that read nothing but the call's
// arguments, what the call read from the measurement server ahead of them
// (WaveformMemoryReads) and the options max_sweep_points, max_pulses and
// RAZUD_MAX_ANSWER_BYTES (the ranges of its settings and arguments, the
// time of a point, the record, the acquisition memory, the readout windows
// and the waveform memory) answer the same for the same inputs. The inputs
// of the last calls whose checks passed are kept (kKeptPasses of them, each
// of at most kMostPassKeyBytes): a call with the same inputs again passes
// without the checks being run, and any other runs them. The inputs are
// compared by their exact form, which tells every kind apart (1, 1.0 and
// True differ) and every real by its bits (the circuit builders' settings
// taken from a tree that the process kept, by that tree's id, which its
// content gives); inputs that the wire does not
// carry, and larger ones, are checked every time. A check that refuses
// keeps nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

inline constexpr std::size_t kKeptPasses = 16;
inline constexpr std::size_t kMostPassKeyBytes = std::size_t{1} << 16;

// Runs `checks` (the checks above of experiment `tool` on `args`, played as
// `plays`, after `reads`) unless the same inputs passed them before; what
// `checks` raises passes unchanged.
void check_unless_passed(std::string_view tool, const base::Dict& args, const base::Dict& plays,
                         const WaveformMemoryReads& reads, const std::function<void()>& checks);

namespace testing {
// Forgets the inputs that passed.
void forget_passes();
}  // namespace testing

}  // namespace korvendal::task::mcp
