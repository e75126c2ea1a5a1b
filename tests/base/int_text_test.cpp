#include "base/int_text.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/expect.hpp"

namespace {

TEST(ParseInt, ReadsWhatPythonsIntReads) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},   {"7", 7},         {"-1", -1},       {"+12", 12},
      {" 5\t", 5}, {"1_000", 1000}, {"007", 7},       {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base::parse_int(text), expected) << text;
}

TEST(ParseInt, RefusesWithPythonsMessage) {
  for (const char* text : {"", " ", "x", "1.0", "1e3", "_1", "1_", "1__0", "--1", "+", "0x10", "1 2"}) {
    test_support::expect_error<base::ValueError>([&] { base::parse_int(text); },
                                                 "invalid literal for int() with base 10: " + base::repr_text(text));
  }
  test_support::expect_error<base::OverflowError>([] { base::parse_int("99999999999999999999"); },
                                                  "int too large to convert to a 64-bit integer: "
                                                  "'99999999999999999999'");
}

}  // namespace
