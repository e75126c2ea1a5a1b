/*
 * Arithmetic on dynamic Values with integer and real semantics. add, sub and mul go through
 * binary: it rejects operands that are not real-like with a TypeError. When both operands are int
 * or bool, it uses checked 64-bit integer math and throws OverflowError when the result does not
 * fit; otherwise it computes in double. truediv always yields a real, and neg negates with the
 * same overflow check. require_number is the shared guard that names the calling builder in its
 * error.
 */
#include "korvendal/task/utils/circuits/numeric.hpp"

#include <string>

#include "base/errors.hpp"

namespace korvendal::circuits::numeric {

using base::Value;

namespace {

[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw base::TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                        b.type_name() + "'");
}

// Bools count as integers, so an operation on two bools takes the checked integer path and yields
// an int Value.
bool integral(const Value& v) { return v.is_int() || v.is_bool(); }

template <class IntOp, class RealOp>
Value binary(const char* op, const Value& a, const Value& b, IntOp int_op, RealOp real_op) {
  if (!a.is_real_like() || !b.is_real_like()) unsupported(op, a, b);
  if (integral(a) && integral(b)) {
    std::int64_t r = 0;
    // The __builtin_*_overflow calls return true when the exact result does not fit in int64, e.g.
    // INT64_MAX + 1; r is only used when they return false.
    if (int_op(a.to_int(), b.to_int(), &r)) throw base::OverflowError("integer result out of range");
    return Value(r);
  }
  // Any real operand sends both to double: 1 + 0.5 gives 1.5, and 2 * 1.5 gives the real 3.0.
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
  // The message follows the operands' kinds: 1 / 0 gives "division by zero", 1.0 / 0 gives "float
  // division by zero". Two ints still give a real, e.g. 1 / 2 is 0.5.
  if (y == 0.0) throw base::ZeroDivisionError(integral(a) && integral(b) ? "division by zero" : "float division by zero");
  return Value(a.to_real() / y);
}

Value neg(const Value& a) {
  if (!a.is_real_like()) throw base::TypeError("bad operand type for unary -: '" + a.type_name() + "'");
  if (integral(a)) {
    std::int64_t r = 0;
    // Computed as 0 - a so that negating INT64_MIN, whose positive counterpart does not fit in
    // int64, is caught as overflow.
    if (__builtin_sub_overflow(std::int64_t{0}, a.to_int(), &r)) throw base::OverflowError("integer result out of range");
    return Value(r);
  }
  return Value(-a.as_real());
}

// Returns the same reference so that callers can check a value inline inside an arithmetic call,
// e.g. sub(require_number(bias, ...), idle).
const Value& require_number(const Value& v, std::string_view builder, std::string_view what) {
  if (!v.is_real_like())
    throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must be a number, not " + v.type_name() +
                          " " + v.repr());
  return v;
}

}  // namespace korvendal::circuits::numeric
