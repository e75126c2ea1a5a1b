// Shortest decimal digits of a double: the fewest digits that read back to
// the same double, and among those the one nearest to it (ties to an even
// last digit) -- the digits of Python's float repr. Based on the Schubfach
// method: three 128-bit products with a table of powers of ten.
#pragma once

#include <cstdint>

namespace base {

// The digits (no leading or trailing zeros, at most 17) of a finite d > 0,
// with d = 0.DIGITS x 10^decpt.
struct ShortestDigits {
  char text[24];
  int first = 0;  // the digits are text[first, first + count)
  int count = 0;
  int decpt = 0;
  const char* data() const { return text + first; }
};

ShortestDigits shortest_digits(double d);

namespace shortest_detail {
extern const std::uint64_t kPow10[][2];
}  // namespace shortest_detail

}  // namespace base
