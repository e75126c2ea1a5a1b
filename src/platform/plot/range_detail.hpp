// Internals of DataRange shared with its tests: the loops that find a run
// of values' extremes and whether x steps down, in two widths (two values to
// a lane on any x86-64 processor, four where the processor has AVX2), the
// widest the processor has chosen once. Both give the same answers. Private
// to the plotting layer.
#pragma once

#include <cmath>
#include <cstddef>

#include "platform/plot/artists.hpp"

namespace platform::plot::detail {

// The lowest and highest of some values, NaN passed over, and whether one
// is NaN.
struct Extremes {
  double lo = INFINITY, hi = -INFINITY;
  bool nan = false;
};

struct RangeKernels {
  // Whether x steps down (or is NaN) anywhere from x[0] to x[n - 1]: a step
  // down is "not at or above" the value before, so NaN counts as one.
  bool (*steps_down)(const double* x, std::size_t n);
  // The extremes of n values.
  Extremes (*extremes)(const double* v, std::size_t n);
  // The extremes of `count` whole blocks of DataRange::kBlock values from v,
  // each block's merged into its entry of `out`; returns those of them all.
  Extremes (*block_extremes)(const double* v, std::size_t count, DataRange::Block* out);
  // Makes `count` whole blocks of values from the values one place below
  // them, from the top down: x[i] = (x[i - 1] - shift) / unit and y[i] =
  // lift + y[i - 1] for i from count * DataRange::kBlock - 1 down to 0 (x[-1]
  // and y[-1] are read, not written). Then as `steps_down` of the new x into
  // `down` and `block_extremes` of the new y, worked out as the values are
  // made.
  Extremes (*move_up_blocks)(double* x, double* y, std::size_t count, double shift, double unit, double lift,
                             DataRange::Block* out, bool& down);
};

const RangeKernels& narrow_range_kernels();
// None where the processor lacks AVX2.
const RangeKernels* wide_range_kernels();
const RangeKernels& range_kernels();

}  // namespace platform::plot::detail
