#include "korvendal/task/mcp/longest_value.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

namespace korvendal::task::mcp {

namespace {
constexpr double kRounding = 1e-11;
}  // namespace

bool fits_within(double value, double most) { return value <= most + std::abs(most) * kRounding; }

double down_to_digits(double x) {
  if (!(x > 0) || !std::isfinite(x)) return x;
  const int e = static_cast<int>(std::floor(std::log10(x))) - 7;
  const auto value = [e](long long digits) {
    const std::string text = std::to_string(digits) + "e" + std::to_string(e);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  const long long m = static_cast<long long>(std::floor(x * (1 + kRounding) / std::pow(10.0, e)));
  const double out = value(m);
  return fits_within(out, x) ? out : value(m - 1);
}

namespace {

// The eight-digit numbers next to x (> 0): m x 10^e with m of eight digits
// (infinity beyond the largest double, 0 below the least).
double in_digits(long long m, int e) {
  const std::string text = std::to_string(m) + "e" + std::to_string(e);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return e > 0 ? INFINITY : 0.0;
  return v;
}

// (Above the largest eight-digit double, 1.7976931e308, is infinity.)
double above_positive(double x) {
  const int e = static_cast<int>(std::floor(std::log10(x))) - 7;
  for (long long m = static_cast<long long>(std::floor(x / std::pow(10.0, e))) - 1;; ++m) {
    const double v = in_digits(m, e);
    if (v > x) return v;
  }
}

double below_positive(double x) {
  const int e = static_cast<int>(std::floor(std::log10(x))) - 7;
  for (long long m = static_cast<long long>(std::ceil(x / std::pow(10.0, e))) + 1;; --m) {
    const double v = in_digits(m, e);
    if (v < x) return v;
  }
}

}  // namespace

double above_in_digits(double x) {
  if (!std::isfinite(x)) return x;
  if (x == 0) return 1e-300;
  return x > 0 ? above_positive(x) : -below_positive(-x);
}

double up_to_digits(double x) {
  // x itself when eight significant digits say it.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 7).ptr;
  double back = 0;
  std::from_chars(text, end, back);
  return back == x ? x : above_in_digits(x);
}

double below_in_digits(double x) {
  if (!std::isfinite(x)) return x;
  if (x == 0) return -1e-300;
  return x > 0 ? below_positive(x) : -above_positive(-x);
}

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

namespace {

double or_else(double x, double fallback) { return std::isnan(x) ? fallback : x; }

}  // namespace

double most_beside(double room, double other) {
  if (!(room - other > 0)) return 0;
  const auto fits = [&](double x) { return fits_within(x + other, room); };
  return std::max(0.0, or_else(most_where(up_to_digits(room - other), 0.0, fits), down_to_digits(room - other)));
}

Band Band::around(double lo, double half) { return {above_in_digits(lo - half), below_in_digits(lo + half)}; }

}  // namespace korvendal::task::mcp
