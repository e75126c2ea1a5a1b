/*
 * Checks env_integer, env_count and env_seconds. Each case sets the variable through ScopedEnv. A
 * valid text is parsed. An invalid or out-of-range text gives the default with a UserWarning that
 * names the variable, the text and the default. With OnInvalid::raise, the same text raises
 * ValueError.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/warnings.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"

namespace {

constexpr const char* kName = "KORVENDAL_TEST_NUMERIC_SETTING";

// One row of the table: the variable's text (nullopt means unset), the value expected back, and
// the warning text expected, if any.
struct Case {
  std::optional<std::string> text;
  std::int64_t expected;
  const char* warning;  // nullptr: none
};

TEST(EnvSettings, IntegersTakeOnlyWholeNumbersInRangeAndNameTheSettingOtherwise) {
  // Leading zeros are read as decimal ("010" gives 10, and "08" is accepted), and one leading plus
  // is allowed. Hex, signs after the plus, fractions, trailing blanks and values too large for
  // int64 are refused. Zero and negatives fall below the default lower bound.
  const Case cases[] = {
      {std::nullopt, 7, nullptr},
      {"", 7, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"010", 10, nullptr},
      {"08", 8, nullptr},
      {"+-5", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '+-5'; using the default 7"},
      {"0x10", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '0x10'; using the default 7"},
      {"abc", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not 'abc'; using the default 7"},
      {"0", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '0'; using the default 7"},
      {"-5", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '-5'; using the default 7"},
      {"1.5", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '1.5'; using the default 7"},
      {"12 ", 7, "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '12 '; using the default 7"},
      {"99999999999999999999", 7,
       "KORVENDAL_TEST_NUMERIC_SETTING must be a positive integer, not '99999999999999999999'; using the default 7"},
  };
  for (const auto& c : cases) {
    // ScopedEnv is remade on each pass, so each case starts from its own setting.
    test_support::ScopedEnv env(kName, c.text);
    base::CatchWarnings caught;
    // An unset variable and an empty text both give the default 7 with no warning.
    EXPECT_EQ(base::env_integer(kName, 7), c.expected) << c.text.value_or("<unset>");
    // env_count reads the same text under the same rules, so it gives the same value cast to
    // size_t.
    EXPECT_EQ(base::env_count(kName, 7), static_cast<std::size_t>(c.expected));
    const auto records = caught.records();
    if (!c.warning) {
      EXPECT_TRUE(records.empty()) << c.text.value_or("<unset>");
      continue;
    }
    // Two records are expected because env_integer and env_count each warn once for the same bad
    // text; the first record comes from env_integer.
    ASSERT_EQ(records.size(), 2u) << *c.text;
    EXPECT_EQ(records[0].category, base::WarningCategory::UserWarning);
    EXPECT_EQ(records[0].message, c.warning);
  }
}

TEST(EnvSettings, RangeAndRaisingNameTheRange) {
  test_support::ScopedEnv env(kName, "70000");
  // Here 70000 is above 65535, and with OnInvalid::raise the caller's range wording replaces the
  // default wording in the ValueError.
  test_support::expect_error<base::ValueError>(
      [] { base::env_integer(kName, 2088, 1, 65535, base::OnInvalid::raise, "a port number from 1 to 65535"); },
      "KORVENDAL_TEST_NUMERIC_SETTING must be a port number from 1 to 65535, not '70000'");
  base::CatchWarnings caught;
  // With bounds 0 to 10 and no wording given, the warning names the range as "an integer from 0 to
  // 10" and falls back to 3.
  EXPECT_EQ(base::env_integer(kName, 3, 0, 10), 3);
  ASSERT_EQ(caught.records().size(), 1u);
  EXPECT_EQ(caught.records()[0].message,
            "KORVENDAL_TEST_NUMERIC_SETTING must be an integer from 0 to 10, not '70000'; using the default 3");
}

TEST(EnvSettings, SecondsArePositiveFiniteNumbers) {
  struct Seconds {
    const char* text;
    double expected;
    bool warns;
  };
  // Exponent notation ("1e3" gives 1000) is accepted. Zero, negatives, infinity, NaN and a text
  // with a unit suffix all fall back to 30.
  const Seconds cases[] = {{"2.5", 2.5, false}, {"1e3", 1000, false}, {"abc", 30, true}, {"0", 30, true},
                           {"-1", 30, true},    {"inf", 30, true},    {"nan", 30, true}, {"5s", 30, true}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env(kName, c.text);
    base::CatchWarnings caught;
    EXPECT_EQ(base::env_seconds(kName, 30), c.expected) << c.text;
    ASSERT_EQ(caught.records().size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) {
      // The default is printed as a real, "30.0", because seconds are doubles.
      EXPECT_EQ(caught.records()[0].message, std::string(kName) + " must be a positive number of seconds, not '" +
                                                 c.text + "'; using the default 30.0");
    }
  }
  // The same bad text with OnInvalid::raise gives a ValueError without the "using the default"
  // tail.
  test_support::ScopedEnv env(kName, "abc");
  test_support::expect_error<base::ValueError>([] { base::env_seconds(kName, 30, base::OnInvalid::raise); },
                                                "KORVENDAL_TEST_NUMERIC_SETTING must be a positive number of seconds, "
                                                "not 'abc'");
}

}  // namespace
