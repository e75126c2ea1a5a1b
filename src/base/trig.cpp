#include "base/trig.hpp"

#include <cmath>

#include "base/clones.hpp"

namespace base {

namespace {

// pi/2 as P1 + P2 + P3: P1 and P2 carry 24 significant bits each, so q*P1
// and q*P2 are exact for integers |q| < 2^29, and x - q*P1 - q*P2 is exact.
constexpr double kP1 = 0x1.921fb4p+0;
constexpr double kP2 = 0x1.4442dp-24;
constexpr double kP3 = 0x1.8469898cc5170p-48;
constexpr double kTwoOverPi = 0.6366197723675814;
// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 to an integer.
constexpr double kRound = 0x1.8p52;

// Minimax polynomials on [-pi/4, pi/4].
constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                 S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                 S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                 C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                 C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;

}  // namespace

// Cloned for AVX-512 and AVX2 where the processor has them; every product
// and sum is rounded on its own (no fused multiply-add: see CMakeLists.txt),
// so each clone gives the same values.
KV_CLONED_FOR_WIDE_VECTORS void sincos(const double* __restrict x, double* __restrict s, double* __restrict c, std::size_t n) {
  int beyond = 0;  // whether any angle needs the library's functions
  for (std::size_t k = 0; k < n; ++k) {
    const bool fast = std::fabs(x[k]) < kFastTrigLimit;
    beyond |= !fast;
    const double a = fast ? x[k] : 0.0;
    const double q = (a * kTwoOverPi + kRound) - kRound;
    const double r = ((a - q * kP1) - q * kP2) - q * kP3;
    const double z = r * r;
    const double sr = r + z * r * (S1 + z * (S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)))));
    const double hz = 0.5 * z, w = 1.0 - hz;
    const double cr = w + (((1.0 - w) - hz) + z * z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6))))));
    // The quadrant q mod 4 as its two bits: q = 4*n + 2*b1 + b0. Selecting
    // and negating by multiplying with these 0s and 1s keeps the loop free
    // of branches and is exact (the other term is a zero).
    const double m = q - 4.0 * (((q * 0.25 - 0.375) + kRound) - kRound);
    const double b1 = ((m * 0.5 - 0.25) + kRound) - kRound;
    const double b0 = m - 2.0 * b1;
    const double sv = b0 * cr + (1.0 - b0) * sr, cv = b0 * sr + (1.0 - b0) * cr;
    s[k] = sv * (1.0 - 2.0 * b1);
    c[k] = cv * (1.0 - 2.0 * (b0 + b1 - 2.0 * b0 * b1));
  }
  if (!beyond) return;
  for (std::size_t k = 0; k < n; ++k)
    if (!(std::fabs(x[k]) < kFastTrigLimit)) {
      s[k] = std::sin(x[k]);
      c[k] = std::cos(x[k]);
    }
}

}  // namespace base
