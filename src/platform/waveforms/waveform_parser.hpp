// Reading waveform expressions: the inverse of a waveform's printed form.
//
// `wave_eval("square(2e-06) >> 1e-06")` gives the waveform that the same calls
// give. The grammar is closed: numbers, `pi`, `None`, the library's functions
// (square, cosPulse, coshPulse, gaussian, step, zero, cos, sin, drag, clip,
// diff) with their own parameter names, the operators + - * / >> << with
// Python's precedence, unary minus and parentheses. Nothing else is ever
// evaluated.
//
// Errors: malformed text, an unknown name, a wrong argument and an operator
// applied to the wrong kinds are ValueError or TypeError whose message ends
// in " at column N" (1-based); a text longer than `kMaxLength` characters or
// nested deeper than `kMaxDepth` levels is a ValueError. Levels are counted
// twice over: parentheses and calls in the text, and operators and calls in
// the waveform it builds (`a >> 1 >> 2` is two levels of shift over the
// call), so that neither reading nor using the result can exhaust the
// stack. Runs of operators are read in loops, whatever their length. Errors of the
// functions themselves (a negative width) keep their own kind and text.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/waveforms/waveform.hpp"

namespace platform::waveforms {

inline constexpr std::size_t kMaxLength = 1 << 20;
inline constexpr std::size_t kMaxDepth = 200;

// A new waveform handle for the text; parsed texts are memoised (the last
// 1024 texts of at most 4096 characters), the handles never shared.
Wave wave_eval(std::string_view text);

}  // namespace platform::waveforms
