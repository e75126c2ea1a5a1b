#include "base/digits.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace base {

namespace {
constexpr double kRounding = 1e-11;

// "<m>e<e>" in `text` (room for two 64-bit numbers and the "e"), without a
// string made: the searches of a range's ends read many such numbers.
std::size_t digits_text(char* text, long long m, int e) {
  char* end = std::to_chars(text, text + 21, m).ptr;
  *end++ = 'e';
  end = std::to_chars(end, end + 12, e).ptr;
  return static_cast<std::size_t>(end - text);
}
}  // namespace

bool fits_within(double value, double most) { return value <= most + std::abs(most) * kRounding; }

double down_to_digits(double x) {
  if (!(x > 0) || !std::isfinite(x)) return x;
  const int e = static_cast<int>(std::floor(std::log10(x))) - 7;
  const auto value = [e](long long digits) {
    char text[48];
    const std::size_t n = digits_text(text, digits, e);
    double v = 0;
    std::from_chars(text, text + n, v);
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
  char text[48];
  const std::size_t n = digits_text(text, m, e);
  double v = 0;
  const auto [end, ec] = std::from_chars(text, text + n, v);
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

}  // namespace base
