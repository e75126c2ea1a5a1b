// Sines and cosines of many angles at once, for the loops that sample
// oscillating waveforms.
//
// `sincos` agrees with std::sin / std::cos to within a couple of units in
// the last place of 1 (the reduction by pi/2 is exact for |x| < kFastTrigLimit,
// the polynomials are within an ulp on [-pi/4, pi/4]); angles at or beyond
// the limit, infinities and NaN go through std::sin / std::cos. The loop has
// no calls and no branches, so the compiler vectorises it.
#pragma once

#include <cstddef>

namespace base {

// |x| below which the fast path reduces exactly.
inline constexpr double kFastTrigLimit = 5e8;

// s[k] = sin(x[k]), c[k] = cos(x[k]) for k < n; the three arrays must not
// overlap.
void sincos(const double* x, double* s, double* c, std::size_t n);

}  // namespace base
