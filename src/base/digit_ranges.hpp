// The ranges a refusal names, as the rule its check keeps: the ends are
// numbers of eight significant digits that read well (digits.hpp), taken
// inside what the instruments take, and a value is taken only within them,
// so that the end named is accepted and the next number beyond it is
// refused. The tools' checks and the simulated instruments search their
// ends here alike.
#pragma once

#include <functional>

namespace base {

// The least eight-digit number from x (one) up to `far` at which `holds`,
// where `holds` is false below some number and true from it up to `far`: an
// end computed from other settings, moved to where the checks of those
// settings (in their own digits) hold; NaN when `holds` is false at `far`.
// The greatest such number from x down to `far`, likewise. (x may be any
// finite number.)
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

}  // namespace base
