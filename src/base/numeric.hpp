// Arithmetic on number Values with Python's rules: bool and int compute as
// integers, a real operand makes the result real, true division always gives
// a real. Operands that are not numbers raise TypeError with Python's text
// ("unsupported operand type(s) for -: 'str' and 'float'").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace base::numeric {

base::Value add(const base::Value& a, const base::Value& b);
base::Value sub(const base::Value& a, const base::Value& b);
base::Value mul(const base::Value& a, const base::Value& b);
base::Value truediv(const base::Value& a, const base::Value& b);
base::Value neg(const base::Value& a);
// Python's `%`: floor modulo, the result takes the divisor's sign. A zero
// divisor raises ZeroDivisionError with Python's text.
base::Value mod(const base::Value& a, const base::Value& b);
double mod(double a, double b);
std::int64_t mod(std::int64_t a, std::int64_t b);

// The value itself when it is a number (bool, int or real); otherwise a
// TypeError "<builder>: <what> must be a number, not <type> <repr>".
const base::Value& require_number(const base::Value& v, std::string_view builder, std::string_view what);

// Python's round(x, ndigits) of a real: the value nearest to x with ndigits
// decimal places, halves (of x's exact binary value) going to the even
// neighbour; not-a-number and infinities come back unchanged. ndigits must
// not be negative (ValueError).
double round_to(double x, int ndigits);

// numpy's linspace(start, stop, num): `num` evenly spaced reals from start to
// stop, both included, with numpy's arithmetic (offsets from start first,
// then start added; the last one is exactly stop). num 1 gives [start], 0 an
// empty list; a negative num raises ValueError with numpy's text.
std::vector<double> linspace(double start, double stop, std::int64_t num);

}  // namespace base::numeric
