// The longest value a memory check names: taken down to digits that read
// well, and still within what fits.
//
// A range that a refusal names is the rule its check keeps: the ends are
// numbers of eight significant digits that read well, taken inside what
// the instruments take, and a value is taken only within them, so that the
// end named is accepted and the next number beyond it is refused.
#pragma once

#include <functional>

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
// The least number of eight significant digits at or above x (any finite
// x).
double up_to_digits(double x);

// The least eight-digit number from x (one) up to `far` at which `holds`,
// where `holds` is false below some number and true from it up to `far`: an
// end computed from other settings, moved to where the checks of those
// settings (in their own digits) hold; NaN when `holds` is false at `far`.
// The greatest such number from x down to `far`, likewise.
double least_where(double x, double far, const std::function<bool(double)>& holds);
double most_where(double x, double far, const std::function<bool(double)>& holds);

// The most time of eight digits that `other` seconds leave of `room`: the
// largest x with x + other within room (fits_within, as the sum comes out;
// 0 where nothing is left), so that a part named at its most still fits
// beside the other, and the other beside it.
double most_beside(double room, double other);

// The tones within `half` Hz of an LO `lo` as a refusal names them: the
// eight-digit frequencies strictly inside, from `least` to `most`; the
// checks take a tone only within them.
struct Band {
  double least = 0, most = 0;
  static Band around(double lo, double half);
  bool holds(double f) const { return f >= least && f <= most; }
  // No eight-digit frequency lies inside (an LO beyond every tone's range).
  bool empty() const { return !(least <= most); }
};

}  // namespace korvendal::task::mcp
