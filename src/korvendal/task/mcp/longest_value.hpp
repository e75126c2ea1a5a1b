// The longest value a memory check names: taken down to digits that read
// well, and still within what fits.
#pragma once

namespace korvendal::task::mcp {

// Whether `value` is at most `most`, but for the rounding of the sums that
// made `most` (a relative 1e-11: a small fraction of a sample).
bool fits_within(double value, double most);

// x (> 0) taken down to eight significant digits, through text so that the
// number is the one its digits say; x itself when it is no positive finite
// number.
double down_to_digits(double x);

}  // namespace korvendal::task::mcp
