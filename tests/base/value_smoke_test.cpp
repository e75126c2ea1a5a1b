/*
 * Quick checks of repr: the one-element tuple's comma, dict quoting, short float forms, True and
 * None, and a literal_eval result that prints back as its own input text.
 */
#include <gtest/gtest.h>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"

using namespace base;

TEST(ValueSmoke, ReprBasics) {
  EXPECT_EQ(repr(tuple({"Q0", "Q1"})), "('Q0', 'Q1')");
  EXPECT_EQ(repr(tuple({"Q3"})), "('Q3',)");
  EXPECT_EQ(repr(dict({{"tid", 7}})), "{'tid': 7}");
  EXPECT_EQ(repr(Value(1e-05)), "1e-05");
  EXPECT_EQ(repr(Value(20000000.0)), "20000000.0");
  EXPECT_EQ(repr(Value(true)), "True");
  EXPECT_EQ(repr(Value()), "None");
  EXPECT_EQ(repr(literal_eval("[1, 2.5, 'x', (1,), {'a': None}]")), "[1, 2.5, 'x', (1,), {'a': None}]");
}
