/*
 * Turns tree values into finite doubles and tests them against the header's ranges. setting_number
 * is the step before the other checks, which take plain doubles and only return bools or derived
 * numbers, leaving errors to the callers.
 */
#include "platform/razud/instrument_settings.hpp"

#include <cmath>

#include "base/digits.hpp"

namespace platform::razud {

std::optional<double> setting_number(const base::Value& v) {
  if (v.is_bool() || !v.is_number()) return std::nullopt;
  // (An int beyond the double range is no number the instruments take.)
  const double x = v.is_big_int() ? v.as_big_int().to_double().value_or(INFINITY) : v.to_real();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

bool rate_in_range(double rate) { return rate > 0 && rate <= kMostRate; }

bool length_in_range(double length) { return length >= kLeastWaveformLength && length <= kMostWaveformLength; }

bool rate_samples(double rate, double offset) { return rate > 2 * std::abs(offset); }

double pulse_rate(double pulse) { return base::up_to_digits(1 / pulse); }

double samples_of_record(double length, double rate) { return std::round(length * rate); }

std::string setting_named(const std::string& key, const base::Value& v) { return key + " (" + v.repr() + ")"; }

}  // namespace platform::razud
