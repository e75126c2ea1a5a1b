#include "base/int_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/bigint.hpp"
#include "base/errors.hpp"
#include "base/gcc12_restrict.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "python_oracle.hpp"
#include "support/expect.hpp"
#include "support/processes.hpp"

namespace {

using base::BigInt;
using base::Value;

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

// Python's hex() of an int Value.
std::string hex_of(const Value& v) {
  if (v.is_big_int()) return v.as_big_int().to_hex();
  const std::int64_t i = v.as_int();
  const std::uint64_t mag = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, mag, 16).ptr;
  return (i < 0 ? "-0x" : "0x") + std::string(buf, end);
}

// The message without the place an error of the reader names: Python's
// " (<unknown>, line 3)", ours " (line 3, column 1)".
std::string without_place(const std::string& m) {
  const auto at = m.rfind(" (");
  return at == std::string::npos ? m : m.substr(0, at);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text read as an int (int(text) and the literal reader) under a digit
// limit: where the limit refuses, with Python's kind and text; where it does
// not, the same value; digits counted as Python counts them.
TEST(IntDigitLimit, ReadingAgreesWithPython) {
  struct Case {
    std::string text;
    int limit;
  };
  std::vector<Case> cases;
  for (const int limit : {4300, 640}) {
    const std::string ones = std::string(static_cast<std::size_t>(limit), '1');
    for (const std::string& text : {
             ones,                                 // at the limit
             ones + "1",                           // one beyond
             "-" + ones + "1",                     // the sign is no digit
             "+" + ones,                           //
             std::string(static_cast<std::size_t>(limit) + 1, '0'),  // zeros: int() counts them
             std::string(static_cast<std::size_t>(limit), '0') + "1",
             repeat("1_", limit) + "1",            // underscores are no digits
             repeat("1_", limit - 1) + "1",
             " \t" + ones + "1\n",                 // blanks around it
             ones + "1x",                          // refused as too long before the 'x'
             "x" + ones + "1",
             ones + "1 +",                         // the reader: the limit before the syntax error
             "[1, " + ones + "1]",
             "\n\n" + ones + "1",
             "(1" + ones,
             ones + "1.5",                         // a float is not an int
             ones + "1j",
             "0x" + ones + ones,                   // power-of-two bases are not limited
             "-0b" + ones + ones,
             "0o" + ones + ones,
         }) {
      cases.push_back({text, limit});
    }
  }
  cases.push_back({std::string(5000, '7'), 0});  // no limit
  KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
  cases.push_back({"-" + repeat("9_", 4999) + "9", 0});
  KV_GCC12_FALSE_RESTRICT_END

  nlohmann::json request = nlohmann::json::array();
  for (const auto& c : cases) request.push_back({c.text, c.limit});
  const auto answer = oracle::run(std::string(oracle::kPythonKindFunction) + R"(
import ast, json, sys
out = []
for text, limit in json.load(open(sys.argv[1])):
    sys.set_int_max_str_digits(limit)
    row = []
    for read in (int, ast.literal_eval):
        try:
            v = read(text)
            row.append(['ok', hex(v) if isinstance(v, int) else repr(type(v))])
        except Exception as e:
            row.append([kind(e), str(e)])
    out.append(row)
json.dump(out, sys.stdout)
)",
                                  request);
  ASSERT_EQ(answer.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ", limit " + std::to_string(c.limit) + ": " +
                 c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + " bytes)");
    const base::IntMaxStrDigitsScope scope(c.limit);
    const auto& [int_kind, int_text] = std::pair(answer[i][0][0].get<std::string>(), answer[i][0][1].get<std::string>());
    // int(text): ours is a 64-bit reading, so a value Python reads is ours
    // or beyond 64 bits.
    try {
      const std::int64_t v = base::parse_int(c.text);
      EXPECT_EQ(int_kind, "ok");
      if (int_kind == "ok") {
        EXPECT_EQ(hex_of(Value(v)), int_text);
      }
    } catch (const base::OverflowError&) {
      EXPECT_EQ(int_kind, "ok");
    } catch (const std::exception& e) {
      EXPECT_EQ(oracle::kind_of(e), int_kind);
      EXPECT_EQ(e.what(), int_text);
    }
    const auto& lit_kind = answer[i][1][0].get<std::string>();
    const auto& lit_text = answer[i][1][1].get<std::string>();
    try {
      const Value v = base::literal_eval(c.text);
      ASSERT_EQ(lit_kind, "ok");
      if (lit_text.starts_with("0x") || lit_text.starts_with("-0x")) {
        EXPECT_EQ(hex_of(v), lit_text);
      }
    } catch (const std::exception& e) {
      EXPECT_EQ(oracle::kind_of(e), lit_kind) << e.what();
      if (lit_text.starts_with("Exceeds")) {
        EXPECT_EQ(without_place(e.what()), without_place(lit_text));
      }
    }
  }
  // The reader names the place of the literal it refuses.
  const base::IntMaxStrDigitsScope scope(640);
  test_support::expect_error<base::SyntaxError>(
      [] { base::literal_eval("[1,\n 2, " + std::string(641, '3') + "]"); },
      "Exceeds the limit (640 digits) for integer string conversion: value has 641 digits; use "
      "sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal for huge integer literals to "
      "avoid decimal conversion limits. (line 2, column 5)");
}

// An int written as decimal text (repr, str): refused when it has more
// digits than the limit, however close to it; power-of-two forms never.
TEST(IntDigitLimit, WritingAgreesWithPython) {
  const auto values = oracle::run(R"(
import json, sys
vs = []
for limit in (640, 4300):
    top = 10 ** limit
    bits = top.bit_length()
    vs += [[limit, v] for v in (top - 1, top, -(top - 1), -top, 2 ** (bits - 1), 2 ** (bits - 2), top + 1)]
vs += [[4300, 7 ** 20000], [0, -(3 ** 9000)]]
out = []
for limit, v in vs:
    sys.set_int_max_str_digits(limit)
    try:
        s = str(v)
    except ValueError as e:
        s = 'refused: ' + str(e)
    out.append([limit, hex(v), s])
json.dump(out, sys.stdout)
)",
                                  nlohmann::json::array());
  for (const auto& row : values) {
    const int limit = row[0].get<int>();
    const std::string hex = row[1].get<std::string>();
    const std::string shown = row[2].get<std::string>();
    SCOPED_TRACE(std::to_string(limit) + ": " + hex.substr(0, 12));
    const bool negative = hex.front() == '-';
    const Value v = BigInt::from_digits(std::string_view(hex).substr(negative ? 3 : 2), 16, negative);
    ASSERT_TRUE(v.is_big_int());
    EXPECT_EQ(v.as_big_int().to_hex(), hex);
    const base::IntMaxStrDigitsScope scope(limit);
    if (shown.starts_with("refused: ")) {
      test_support::expect_error<base::ValueError>([&] { (void)v.as_big_int().to_decimal(); }, shown.substr(9));
      test_support::expect_error<base::ValueError>([&] { (void)v.repr(); }, shown.substr(9));
    } else {
      EXPECT_EQ(v.as_big_int().to_decimal(), shown);
      EXPECT_EQ(v.repr(), shown);
    }
  }
}

TEST(IntDigitLimit, IsSetAsPythonSetsIt) {
  const std::int64_t before = base::int_max_str_digits();
  for (const std::int64_t bad : {1, 639, -1}) {
    test_support::expect_error<base::ValueError>([&] { base::set_int_max_str_digits(bad); },
                                                 "maxdigits must be 0 or larger than 640");
  }
  EXPECT_EQ(base::int_max_str_digits(), before);
  {
    // A scope is its thread's only.
    const base::IntMaxStrDigitsScope scope(0);
    EXPECT_EQ(base::int_max_str_digits(), 0);
    std::int64_t elsewhere = -1;
    std::thread([&] { elsewhere = base::int_max_str_digits(); }).join();
    EXPECT_EQ(elsewhere, before);
  }
  EXPECT_EQ(base::int_max_str_digits(), before);
}

// A million hexadecimal digits read and written at once; a million decimal
// digits refused at once, reading and writing, on every path.
TEST(IntDigitLimit, HugeTextCostsNoQuadraticWork) {
  const base::IntMaxStrDigitsScope scope(base::kDefaultIntMaxStrDigits);
  const std::string hex = "0x" + std::string(1'000'000, 'f');
  const std::string decimal(1'000'000, '7');
  const std::string refused = "Exceeds the limit (4300 digits) for integer string conversion: value has 1000000 "
                              "digits; use sys.set_int_max_str_digits() to increase the limit";
  const std::string unwritable =
      "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to "
      "increase the limit";
  Value big;
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"hex literal", [&] { big = base::literal_eval(hex); }},
      {"hex back", [&] { EXPECT_EQ(big.as_big_int().to_hex(), hex); }},
      {"binary digits", [&] { (void)BigInt::from_digits(std::string(4'000'000, '1'), 2, true); }},
      {"decimal literal",
       [&] {
         test_support::expect_error_containing<base::SyntaxError>([&] { base::literal_eval(decimal); }, refused);
       }},
      {"decimal digits",
       [&] {
         test_support::expect_error<base::ValueError>([&] { BigInt::from_digits(decimal, 10, false); }, refused);
       }},
      {"int()", [&] { test_support::expect_error<base::ValueError>([&] { base::parse_int(decimal); }, refused); }},
      {"repr", [&] { test_support::expect_error<base::ValueError>([&] { (void)big.repr(); }, unwritable); }},
  };
  for (const auto& [what, step] : steps) {
    const double start = test_support::thread_cpu_seconds();
    step();
    const double seconds = test_support::thread_cpu_seconds() - start;
    // Well under 0.1 s of processor time each (about a second in a
    // thread-sanitizer build); quadratic work takes tens of seconds.
    EXPECT_LT(seconds, 10.0) << what;
  }
}

}  // namespace
