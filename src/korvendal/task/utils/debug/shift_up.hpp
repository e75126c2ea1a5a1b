// Internals of the timing chart shared with its tests: the loop that moves a
// device trace's samples one place up in their own buffers while converting
// them for the chart, in two widths (two values to a lane on any x86-64
// processor, four where the processor has AVX2), the widest the processor has
// chosen once. Both give the same values to the bit: each value is one
// subtraction and one division (x) or one addition (y), rounded alike in any
// width. Private to the timing chart.
#pragma once

#include <cstddef>

namespace korvendal::debug::detail {

// For k from to - 1 down to from (1 <= from <= to): x[k] = (x[k - 1] - shift)
// / unit and y[k] = lift + y[k - 1]; each value is read before it is written.
using ShiftUp = void (*)(double* x, double* y, std::size_t from, std::size_t to, double shift, double unit,
                         double lift);

ShiftUp narrow_shift_up();
// None where the processor lacks AVX2.
ShiftUp wide_shift_up();
ShiftUp shift_up();

}  // namespace korvendal::debug::detail
