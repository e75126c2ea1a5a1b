#include "korvendal/task/mcp/longest_value.hpp"

#include <charconv>
#include <cmath>
#include <string>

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

}  // namespace korvendal::task::mcp
