#include "base/digit_ranges.hpp"

#include <algorithm>
#include <cmath>

#include "base/digits.hpp"

namespace base {

namespace {

// A few steps first (an end is mostly off by a step of another setting's
// digits at most), then halving towards `far`.
constexpr int kSteps = 4, kHalvings = 256;

// The number between `refused` and `held` where `holds` turns, to a step of
// the double: the least that holds.
double turn(double refused, double held, const std::function<bool(double)>& holds) {
  for (int i = 0; i < kHalvings; ++i) {
    const double mid = refused + (held - refused) / 2;
    if (mid == refused || mid == held) break;
    (holds(mid) ? held : refused) = mid;
  }
  return held;
}

double or_else(double x, double fallback) { return std::isnan(x) ? fallback : x; }

}  // namespace

double least_where(double x, double far, const std::function<bool(double)>& holds) {
  for (int i = 0; i <= kSteps && std::isfinite(x) && x <= far; ++i, x = above_in_digits(x))
    if (holds(x)) return x;
  if (!(far >= x) || !std::isfinite(far) || !holds(far)) return NAN;
  const double least = up_to_digits(turn(x, far, holds));
  return holds(least) ? least : NAN;
}

double most_where(double x, double far, const std::function<bool(double)>& holds) {
  for (int i = 0; i <= kSteps && std::isfinite(x) && x >= far; ++i, x = below_in_digits(x))
    if (holds(x)) return x;
  if (!(far <= x) || !std::isfinite(far) || !holds(far)) return NAN;
  const double most = -up_to_digits(-turn(x, far, holds));
  return holds(most) ? most : NAN;
}

double most_beside(double room, double other) {
  if (!(room - other > 0)) return 0;
  const auto fits = [&](double x) { return fits_within(x + other, room); };
  return std::max(0.0, or_else(most_where(up_to_digits(room - other), 0.0, fits), down_to_digits(room - other)));
}

Band Band::around(double lo, double half) { return {above_in_digits(lo - half), below_in_digits(lo + half)}; }

}  // namespace base
