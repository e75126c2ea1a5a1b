/*
 * Chooses round tick positions inside an axis range, and turns positions into labels that share
 * one number of decimals, or use general form when no count up to six fits or values reach 1e7.
 */
#include "platform/plot/ticks.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace platform::plot {

std::vector<double> auto_ticks(double lo, double hi, int max_ticks) {
  if (lo > hi) std::swap(lo, hi);
  const double span = hi - lo;
  // The negated test also catches NaN, so zero, NaN and infinite spans all yield the single tick
  // lo.
  if (!(span > 0) || !std::isfinite(span)) return {lo};
  max_ticks = std::max(max_ticks, 2);
  constexpr double kMantissas[] = {1, 2, 2.5, 5};
  const double eps = 1e-9;
  // Steps grow through 1, 2, 2.5 and 5 per decade from below span/max_ticks, and the first that
  // fits gives the most ticks. For 0..10 with 5: step 2 gives 6 ticks, step 2.5 gives 0, 2.5, 5,
  // 7.5, 10.
  int exponent = static_cast<int>(std::floor(std::log10(span / max_ticks))) - 1;
  for (;; ++exponent) {
    for (double m : kMantissas) {
      const double step = m * std::pow(10.0, exponent);
      // eps keeps an endpoint that is a multiple only up to rounding.
      const double first = std::ceil(lo / step - eps);
      const double last = std::floor(hi / step + eps);
      const double count = last - first + 1;
      if (count <= max_ticks) {
        std::vector<double> ticks;
        for (double k = first; k <= last; ++k) {
          const double v = k * step;
          // Stores negative zero as 0.0.
          ticks.push_back(v == 0 ? 0.0 : v);
        }
        return ticks;
      }
    }
  }
}

std::vector<std::string> format_ticks(const std::vector<double>& positions) {
  double largest = 0;
  for (double v : positions) largest = std::max(largest, std::abs(v));
  int decimals = 0;
  // Finds the fewest decimals d with every v·10^d within relative 1e-6 of an integer; {0, 2.5, 5}
  // gives d = 1.
  for (; decimals <= 6; ++decimals) {
    const double scale = std::pow(10.0, decimals);
    const bool exact = std::all_of(positions.begin(), positions.end(), [&](double v) {
      const double s = v * scale;
      return std::abs(s - std::round(s)) <= 1e-6 * std::max(1.0, std::abs(s));
    });
    if (exact) break;
  }
  // decimals ends at 7 when no count fitted.
  const bool general = decimals > 6 || largest >= 1e7;
  std::vector<std::string> labels;
  labels.reserve(positions.size());
  for (double v : positions) {
    if (general) {
      labels.push_back(base::format_general(v, 4));
      continue;
    }
    const double half_unit = 0.5 * std::pow(10.0, -decimals);
    // Values below half the last shown digit are printed as zero.
    labels.push_back(base::format_fixed(std::abs(v) < half_unit ? 0.0 : v, decimals));
  }
  return labels;
}

}  // namespace platform::plot
