/*
 * Checks the numeric helpers against results Python gives: floor modulo for doubles, 64-bit ints
 * and Values, and rounding to a number of decimal places. Each table row holds Python's answer for
 * one case.
 */
#include "base/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/expect.hpp"

namespace {

using base::Value;

TEST(NumericMod, FloorModuloAsPython) {
  struct Case {
    double a, b, expected;
  };
  // Results of Python's `a % b`.
  const Case cases[] = {
      {7.0, 3.0, 1.0},   {-7.0, 3.0, 2.0},  {7.0, -3.0, -2.0}, {-7.0, -3.0, -1.0},
      {0.0, -3.0, -0.0}, {-0.0, 3.0, 0.0},  {6.0, 3.0, 0.0},   {-6.0, 3.0, 0.0},
      {1e-30, 1.0, 1e-30}, {-1e-30, 1.0, 1.0}, {5.5, 2.0, 1.5},
  };
  for (const Case& c : cases) {
    const double r = base::numeric::mod(c.a, c.b);
    EXPECT_EQ(r, c.expected) << c.a << " % " << c.b;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero result is checked on its own.
    // For example, 0.0 % -3.0 must give -0.0.
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.a << " % " << c.b;
  }
  EXPECT_EQ(base::numeric::mod(std::int64_t{-7}, std::int64_t{3}), 2);
  EXPECT_EQ(base::numeric::mod(std::int64_t{7}, std::int64_t{-3}), -2);
  // INT64_MIN % -1 is undefined for C++'s built-in %, because the matching quotient overflows. The
  // helper must still return 0, as Python does.
  EXPECT_EQ(base::numeric::mod(INT64_MIN, std::int64_t{-1}), 0);
}

TEST(NumericMod, ValueKindsAndErrors) {
  EXPECT_EQ(base::numeric::mod(Value(std::int64_t{-7}), Value(std::int64_t{3})).repr(), "2");
  // A real operand makes the result real, so -7.0 % 3 reads back as 2.0 and not 2.
  EXPECT_EQ(base::numeric::mod(Value(-7.0), Value(std::int64_t{3})).repr(), "2.0");
  test_support::expect_error<base::ZeroDivisionError>(
      [] { base::numeric::mod(Value(std::int64_t{1}), Value(std::int64_t{0})); }, "integer division or modulo by zero");
  test_support::expect_error<base::ZeroDivisionError>([] { base::numeric::mod(Value(1.0), Value(0.0)); },
                                                      "float modulo");
  test_support::expect_error<base::TypeError>([] { base::numeric::mod(Value("a"), Value(1.0)); },
                                              "unsupported operand type(s) for %: 'str' and 'float'");
}

}  // namespace

namespace {

TEST(NumericRound, PythonsRoundToDecimalPlaces) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  };
  // Results of Python's round(x, ndigits): the exact binary value decides,
  // halves go to the even neighbour.
  const Case cases[] = {{4.5237, 3, 4.524},  {4.5, 3, 4.5},     {2.675, 2, 2.67},      {0.125, 2, 0.12},
                        {0.375, 2, 0.38},    {-0.0001, 3, -0.0}, {1e300, 3, 1e300},     {4.4949999999, 4, 4.495},
                        {0.98, 4, 0.98}};
  for (const Case& c : cases) {
    // Ties follow the exact binary value. 0.125 is a true half and goes to the even 0.12, while
    // 0.375 goes to the even 0.38.
    const double r = base::numeric::round_to(c.x, c.ndigits);
    EXPECT_EQ(r, c.expected) << c.x << " to " << c.ndigits;
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.x;
  }
  // NaN never compares equal, even to itself, so it is tested with isnan.
  EXPECT_TRUE(std::isnan(base::numeric::round_to(NAN, 2)));
  EXPECT_EQ(base::numeric::round_to(-INFINITY, 2), -INFINITY);
  test_support::expect_error<base::ValueError>([] { base::numeric::round_to(1.5, -1); },
                                               "round_to: ndigits must not be negative, not -1");
}

}  // namespace
