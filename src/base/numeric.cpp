/*
 * Implements the number arithmetic behind Value: add, sub and mul share one helper that rejects
 * non-numbers, computes in int64 with overflow detection when both operands are bool or int, and
 * otherwise computes in double. Division, negation and the three modulo overloads handle their own
 * zero and overflow cases, and the Value overload of mod dispatches to the int64 or double one.
 * round_to and linspace work on plain doubles.
 */
#include "base/numeric.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace base::numeric {

using base::Value;

namespace {

// Never returns, so a caller can use it as the failing branch of an if without a return after it.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw base::TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                        b.type_name() + "'");
}

// bool counts as an integer, so True + True takes the int64 path and gives the int 2, not a real.
bool integral(const Value& v) { return v.is_int() || v.is_bool(); }

// int_op writes its result through the pointer and returns true on overflow, as the
// __builtin_*_overflow functions do; real_op is used as soon as either operand is real.
template <class IntOp, class RealOp>
Value binary(const char* op, const Value& a, const Value& b, IntOp int_op, RealOp real_op) {
  if (!a.is_real_like() || !b.is_real_like()) unsupported(op, a, b);
  if (integral(a) && integral(b)) {
    std::int64_t r = 0;
    // Overflow raises instead of wrapping, e.g. INT64_MAX + 1 throws OverflowError.
    if (int_op(a.to_int(), b.to_int(), &r)) throw base::OverflowError("integer result out of range");
    return Value(r);
  }
  return Value(real_op(a.to_real(), b.to_real()));
}

}  // namespace

Value add(const Value& a, const Value& b) {
  return binary(
      "+", a, b, [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_add_overflow(x, y, r); },
      [](double x, double y) { return x + y; });
}

Value sub(const Value& a, const Value& b) {
  return binary(
      "-", a, b, [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_sub_overflow(x, y, r); },
      [](double x, double y) { return x - y; });
}

Value mul(const Value& a, const Value& b) {
  return binary(
      "*", a, b, [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_mul_overflow(x, y, r); },
      [](double x, double y) { return x * y; });
}

Value truediv(const Value& a, const Value& b) {
  if (!a.is_real_like() || !b.is_real_like()) unsupported("/", a, b);
  const double y = b.to_real();
  // The divisor is tested after conversion to double, so 0, False and 0.0 all raise; only the
  // message depends on whether both operands are integral.
  if (y == 0.0) throw base::ZeroDivisionError(integral(a) && integral(b) ? "division by zero" : "float division by zero");
  return Value(a.to_real() / y);
}

Value neg(const Value& a) {
  if (!a.is_real_like()) throw base::TypeError("bad operand type for unary -: '" + a.type_name() + "'");
  if (integral(a)) {
    std::int64_t r = 0;
    // 0 - INT64_MIN does not fit in int64, so negating the most negative int raises rather than
    // returning it unchanged.
    if (__builtin_sub_overflow(std::int64_t{0}, a.to_int(), &r)) throw base::OverflowError("integer result out of range");
    return Value(r);
  }
  return Value(-a.as_real());
}

double mod(double a, double b) {
  if (b == 0.0) throw base::ZeroDivisionError("float modulo");
  double r = std::fmod(a, b);
  if (r != 0.0) {
    // fmod keeps the dividend's sign; adding b when the signs differ moves it to the divisor's
    // sign, e.g. mod(-1.0, 3.0): fmod gives -1.0, plus 3.0 is 2.0.
    if ((b < 0.0) != (r < 0.0)) r += b;
  } else {
    // A zero result takes b's sign, so mod(1.0, -1.0) is -0.0.
    r = std::copysign(0.0, b);
  }
  return r;
}

std::int64_t mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw base::ZeroDivisionError("integer division or modulo by zero");
  if (b == -1) return 0;  // also keeps INT64_MIN % -1 defined
  std::int64_t r = a % b;
  // % truncates toward zero, e.g. -7 % 3 is -1; the signs differ, so 3 is added and 2 is returned.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

Value mod(const Value& a, const Value& b) {
  if (!a.is_real_like() || !b.is_real_like()) unsupported("%", a, b);
  // Two integral operands give an int; any real operand converts both to double.
  if (integral(a) && integral(b)) return Value(mod(a.to_int(), b.to_int()));
  return Value(mod(a.to_real(), b.to_real()));
}

const Value& require_number(const Value& v, std::string_view builder, std::string_view what) {
  if (!v.is_real_like())
    throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must be a number, not " + v.type_name() +
                          " " + v.repr());
  return v;
}

double round_to(double x, int ndigits) {
  if (ndigits < 0) throw base::ValueError("round_to: ndigits must not be negative, not " + std::to_string(ndigits));
  // NaN and infinities are returned before any formatting.
  if (!std::isfinite(x)) return x;
  // The correctly rounded decimal text, read back.
  const std::string text = base::format_fixed(x, ndigits);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::vector<double> linspace(double start, double stop, std::int64_t num) {
  if (num < 0) {
    throw base::ValueError("Number of samples, " + std::to_string(num) + ", must be non-negative.");
  }
  // The same operations in the same order as numpy: first the offsets from
  // start (one pass), then start added (a second pass), so that no step is
  // fused or reassociated.
  const auto n = static_cast<std::size_t>(num);
  std::vector<double> y(n);
  const double delta = stop - start;
  if (num > 1) {
    const auto div = static_cast<double>(num - 1);
    const double step = delta / div;
    // If step underflows to zero (or delta is zero), fractions i / div are scaled by delta in a
    // second pass, so a tiny non-zero delta still gives distinct offsets.
    if (step == 0) {
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) / div;
      for (std::size_t i = 0; i < n; ++i) y[i] *= delta;
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) * step;
    }
  } else {
    // num is 0 or 1 here; for 1 the only offset is 0 * delta, giving [start].
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) * delta;
  }
  for (std::size_t i = 0; i < n; ++i) y[i] += start;
  // Rounding in i * step or the added start can miss stop, so the last element is set to it
  // exactly.
  if (num > 1) y.back() = stop;
  return y;
}

}  // namespace base::numeric
