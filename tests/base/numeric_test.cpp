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
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.a << " % " << c.b;
  }
  EXPECT_EQ(base::numeric::mod(std::int64_t{-7}, std::int64_t{3}), 2);
  EXPECT_EQ(base::numeric::mod(std::int64_t{7}, std::int64_t{-3}), -2);
  EXPECT_EQ(base::numeric::mod(INT64_MIN, std::int64_t{-1}), 0);
}

TEST(NumericMod, ValueKindsAndErrors) {
  EXPECT_EQ(base::numeric::mod(Value(std::int64_t{-7}), Value(std::int64_t{3})).repr(), "2");
  EXPECT_EQ(base::numeric::mod(Value(-7.0), Value(std::int64_t{3})).repr(), "2.0");
  test_support::expect_error<base::ZeroDivisionError>(
      [] { base::numeric::mod(Value(std::int64_t{1}), Value(std::int64_t{0})); }, "integer division or modulo by zero");
  test_support::expect_error<base::ZeroDivisionError>([] { base::numeric::mod(Value(1.0), Value(0.0)); },
                                                      "float modulo");
  test_support::expect_error<base::TypeError>([] { base::numeric::mod(Value("a"), Value(1.0)); },
                                              "unsupported operand type(s) for %: 'str' and 'float'");
}

}  // namespace
