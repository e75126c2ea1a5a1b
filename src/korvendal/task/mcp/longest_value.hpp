// The longest value a memory check names: taken down to digits that read
// well, and still within what fits.
#pragma once

namespace korvendal::task::mcp {

// The longest wait or time setting, seconds: the instruments place a
// readout's capture on a clock of whole femtoseconds in 64-bit integers,
// which ends near 9223 s.
inline constexpr double kLongestWait = 9000.0;
inline constexpr const char* kLongestWaitWhy =
    "the readout after the wait must start within the instruments' clock of femtoseconds, which ends near 9223 s";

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

}  // namespace korvendal::task::mcp
