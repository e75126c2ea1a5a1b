// Numbers that a refusal names as the ends of a range: taken to eight
// significant digits that read well, inward, so that the number its digits
// say is still within the range.
#pragma once

namespace base {

// Whether `value` is at most `most`, but for the rounding of the sums that
// made `most` (a relative 1e-11: a small fraction of a sample).
bool fits_within(double value, double most);

// x (> 0) taken down to eight significant digits, through text so that the
// number is the one its digits say; x itself when it is no positive finite
// number.
double down_to_digits(double x);

// The least number of eight significant digits above x (any finite x), and
// the greatest below it: the ends of a range that excludes x, named in
// digits that read well. x itself when it is not finite.
double above_in_digits(double x);
double below_in_digits(double x);
// The least number of eight significant digits at or above x (> 0).
double up_to_digits(double x);

}  // namespace base
