// Key patterns as the configuration adapters take them apart.
#include <gtest/gtest.h>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "support/expect.hpp"

using test_support::expect_error;

// By the table, a trailing star is removed to give the selector, and only one is removed, so
// "set**" gives "set*". A pattern with no trailing star, or with a star in the middle, selects
// "*". A pattern with no dot falls under ".".
TEST(KeyPattern, TakenApartAsTheServerAdapterSendsIt) {
  const std::pair<const char*, base::dotted::Pattern> table[] = {
      {"*", {".", "*"}},           {".*", {".", "*"}},
      {"**", {".", "*"}},          {"Q*", {".", "Q"}},
      {".Q*", {".", "Q"}},         {"Q0", {".", "*"}},
      {"Q1.*", {"Q1", "*"}},       {"Q1.set*", {"Q1", "set"}},
      {"Q1.setting.LO*", {"Q1.setting", "LO"}}, {"Q1.setting", {"Q1", "*"}},
      {"Q1.a*b", {"Q1", "*"}},     {"Q1.set**", {"Q1", "set*"}},
  };
  // The pattern is streamed into the failure message so a failing row can be found in the table.
  for (const auto& [pattern, expected] : table) {
    EXPECT_EQ(base::dotted::split_pattern(pattern), expected) << pattern;
  }
}

// An empty pattern and one ending in a dot both leave nothing after the last dot, and both raise
// IndexError rather than select "*".
TEST(KeyPattern, AnEmptyLastPartIsRefused) {
  expect_error<base::IndexError>([] { base::dotted::split_pattern(""); },
                                 "key pattern '' ends in an empty part: nothing to select by");
  expect_error<base::IndexError>([] { base::dotted::split_pattern("Q1."); },
                                 "key pattern 'Q1.' ends in an empty part: nothing to select by");
}
