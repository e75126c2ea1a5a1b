// A count made from settings (samples, points, records: a double, from a
// length times a rate), as an error names it: its decimal digits while a
// 64-bit integer holds it, else its repr ("2e+309" stays "inf", a count
// past 2^63 stays "1e+300"), so that no count is converted beyond the
// integers it fits in.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace base {

inline std::string count_text(double x) {
  // (2^63: the first double a 64-bit integer does not hold.)
  if (std::isfinite(x) && std::abs(x) < 9223372036854775808.0) return std::to_string(static_cast<long long>(x));
  return repr_real(x);
}

}  // namespace base
