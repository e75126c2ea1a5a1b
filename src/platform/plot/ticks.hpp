// Automatic tick positions and tick-label texts.
#pragma once

#include <string>
#include <vector>

namespace platform::plot {

// Multiples of a round step (1, 2, 2.5 or 5 times a power of ten) inside
// [lo, hi] (either order), at most `max_ticks` of them and at least two
// when the range is not empty; ascending. One tick for an empty range.
std::vector<double> auto_ticks(double lo, double hi, int max_ticks);

// Fixed-point texts with the fewest decimals that show every position
// exactly ("0.0", "0.5", "1.0"; "0", "5", "10"); general form with four
// significant digits for very large or very small values.
std::vector<std::string> format_ticks(const std::vector<double>& positions);

}  // namespace platform::plot
