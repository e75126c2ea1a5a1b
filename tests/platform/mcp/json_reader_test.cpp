/*
 * Checks the MCP JSON reader, read_json, against nlohmann's ordered_json parser as the reference.
 * agrees requires both to accept or refuse the same text and, where they accept, same requires
 * identical values: same kinds, bit-identical doubles, keys in the same order. The inputs are a
 * fixed corpus, one-byte edits of two request messages, and a large array of formatted doubles.
 * Further tests cover integers beyond 64 bits, which read_json keeps exact while the reference
 * rounds them, and the nesting limit.
 */
#include "platform/mcp/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/stack.hpp"

namespace {

using ojson = nlohmann::ordered_json;
using platform::mcp::read_json;

// Same kinds (signed, unsigned and float numbers apart), same numbers bit for
// bit, same keys in the same order; where ours keeps an integer beyond 64
// bits exact, the reference's double is that integer rounded.
::testing::AssertionResult same(const ojson& a, const ojson& b) {
  // Here a is the reference and b is ours. When ours holds an integer beyond 64 bits, the
  // reference must hold exactly the double that strtod gives for those digits.
  if (const auto digits = base::json_big_int_text(b)) {
    const double rounded = std::strtod(std::string(*digits).c_str(), nullptr);
    // memcmp compares doubles bit for bit, so -0.0 and 0.0 count as different.
    if (a.is_number_float() && std::memcmp(&rounded, &a.get_ref<const double&>(), sizeof rounded) == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.dump() << " vs the integer " << *digits;
  }
  // Comparing kinds first keeps 1 and 1.0, and signed and unsigned integers, apart.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump() << " (kinds)";
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (std::memcmp(&x, &y, sizeof x) != 0) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    return ::testing::AssertionSuccess();
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    // Keys are compared pairwise in order, because both sides keep insertion order.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key()) return ::testing::AssertionFailure() << i.key() << " vs " << j.key();
      if (auto r = same(i.value(), j.value()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = same(a[i], b[i]); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult agrees(const std::string& text) {
  // With allow_exceptions false, a refused text becomes a discarded value instead of throwing.
  const ojson reference = ojson::parse(text.begin(), text.end(), nullptr, false);
  const auto ours = read_json(text);
  // Acceptance must match first; values are compared only when both sides read the text.
  if (reference.is_discarded() != !ours.has_value())
    return ::testing::AssertionFailure() << "'" << text << "': reference " << (reference.is_discarded() ? "refuses" : "reads")
                                         << " it, ours " << (ours ? "reads" : "refuses") << " it";
  if (!ours) return ::testing::AssertionSuccess();
  if (auto r = same(reference, *ours); !r) return r << " for '" << text << "'";
  return ::testing::AssertionSuccess();
}

const std::vector<std::string>& corpus() {
  // Built once on first use. It covers number edge cases around the 64-bit and double limits,
  // escape and UTF-8 edge cases, BOMs, comments and malformed structures.
  static const std::vector<std::string> texts = {
      // values and numbers
      "0", "-0", "1", "-1", "0.0", "-0.0", "1e5", "1E+5", "1e-5", "12.5e-3", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9223372036854775808", "1e308", "1e309",
      "-1e309", "1e-400", "2.2250738585072011e-308", "4.9e-324", "0.1", "3.602e+09", "123456789012345678901234567890",
      "0.001", "-0.0e5", "0e400", "1e22", "1e23", "1.5e22", "-1e-22", "1e-23", "9007199254740992.5",
      "9007199254740993e-5", "1234567890123456789e-3", "12345678901234567890e-3", "0.0000000000000000000000123",
      "1.0000000000000000000000001", "100000000000000000000000e-22", "1e99999999999", "1e-99999999999",
      "[1,2", "[", "[ ", "[-", "[1,-]", "[1,\"a\",2]", "[1,[2,3],4]",
      "01", "-", "--1", "+1", ".5", "1.", "1.e5", "1e", "1e+", "0x10", "1_0", "Infinity", "NaN", "-Infinity",
      "true", "false", "null", "tru", "nul", "True", "truex", "nullnull",
      // strings
      "\"\"", "\"abc\"", "\"a\\\"b\"", "\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u4e2d\"", "\"\\u0000\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83dx\"", "\"\\u12\"",
      "\"\\u12G4\"", "\"\\x41\"", "\"\\'\"", "\"a\tb\"", "\"a\nb\"", "\"a\x01\"", "\"\x7f\"", "\"abc", "\"\\",
      "\"\xc3\xa9\"", "\"\xe4\xb8\xad\"", "\"\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"\xc3\"", "\"\xe4\xb8\"",
      "\"\xff\"", "\"\xef\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\"",
      // structures
      "[]", "{}", "[ ]", "{ }", "[1,2,3]", "[1,]", "[,1]", "[1 2]", "{\"a\":1}", "{\"a\":1,}", "{\"a\" 1}",
      "{a:1}", "{\"a\":}", "{\"a\":1 \"b\":2}", "{\"a\":1,\"b\":[true,false,null,{\"c\":\"d\"}]}",
      "{\"b\":1,\"a\":2,\"b\":3}", "{\"x\":{\"y\":1},\"x\":[2]}", "[[[[]]]]", "[[[[]]]", "{\"a\":[}", "]", "}",
      "[1]]", " \t\r\n[1] \n", "[1]\x00", "\x00", "", " ", "\xef\xbb\xbf[1]", "\xef\xbb[1]", "\xef[1]",
      " \xef\xbb\xbf[1]", "[1]\xef\xbb\xbf", "// c\n1", "/* c */ 1", "[1,/*x*/2]",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"spectrum_2d","arguments":{"freq":[3.6e+09,3.602e+09],"bias":[-0.8,-0.72,0]}}})",
  };
  return texts;
}

TEST(ReadJson, AgreesWithTheReferenceReaderOnEachCase) {
  for (const auto& text : corpus()) EXPECT_TRUE(agrees(text));
  // These texts contain NUL bytes, so each is built with an explicit length; a plain literal would
  // stop at the first NUL.
  for (const auto& text : {std::string("[1]\0", 4), std::string("[1]\0x", 5), std::string("[1\0]", 5),
                           std::string("\0[1]", 5), std::string("\"a\0\"", 4), std::string("12\0", 3)})
    EXPECT_TRUE(agrees(text));
}

// Every one-byte change, deletion and insertion of a few messages: the
// reader must accept and refuse exactly what the reference does, with the
// same values.
TEST(ReadJson, AgreesWithTheReferenceReaderOnEditedMessages) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t","arguments":{"a":[1.5e-3,-2,30],"s":"\u00e9\n"}}})",
      "[\"\xe4\xb8\xad\\ud83d\\ude00\",{\"k\":[true,null,-0.0,1e2]},18446744073709551616]",
  };
  // Every byte of the literal, its \x00 among them (and not the NUL that ends it).
  constexpr char kBytes[] = "{}[]\":,.-+0123456789eE\\u tfn\x00\x7f\x80\xbf\xc3\xed\xf0\xff";
  // sizeof - 1 drops only the terminating NUL.
  const std::string bytes(kBytes, sizeof kBytes - 1);
  std::size_t checked = 0;
  for (const auto& seed : seeds) {
    // i runs to seed.size() inclusive so insertion at the end is tried; deletion and replacement
    // need an existing byte.
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) {
        std::string removed = seed;
        removed.erase(i, 1);
        // ASSERT stops at the first disagreement instead of reporting thousands that follow from
        // it.
        ASSERT_TRUE(agrees(removed));
      }
      for (const char b : bytes) {
        std::string inserted = seed;
        inserted.insert(i, 1, b);
        ASSERT_TRUE(agrees(inserted));
        if (i < seed.size()) {
          std::string changed = seed;
          changed[i] = b;
          ASSERT_TRUE(agrees(changed));
        }
        // Each byte at each position counts as two edits, even at the end position, where only the
        // insertion is made.
        checked += 2;
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

// Numbers as clients write them (shortest forms, fixed digits, exponent
// forms, of sweeps and of random doubles) read to the same double bit for bit.
TEST(ReadJson, ReadsNumbersAsTheReferenceReaderDoes) {
  // A fixed seed makes the sampled numbers the same on every run.
  std::mt19937_64 random(7);
  std::vector<double> xs;
  // 600 values from 3.6e9 in steps of 2e6, then 21 from -0.8 in steps of 0.08: sweeps that build
  // up rounding error.
  for (int i = 0; i < 600; ++i) xs.push_back(3.6e9 + 2e6 * i);
  for (int i = 0; i < 21; ++i) xs.push_back(-0.8 + 0.08 * i);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = random();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) xs.push_back(x);
    // random() >> 11 leaves 53 bits, a full double mantissa, scaled down by 2 to the power of 0 to
    // 79.
    xs.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
  }
  std::string array = "[";
  char buf[64];
  for (const double x : xs) {
    for (const auto format : {std::chars_format::general, std::chars_format::scientific, std::chars_format::fixed}) {
      // Fixed notation writes every integer digit, so values above 1e30 are skipped to stay within
      // the 64-byte buffer; to_chars errors are skipped as well.
      if (format == std::chars_format::fixed && std::fabs(x) > 1e30) continue;
      const auto r = std::to_chars(buf, buf + sizeof buf, x, format);
      if (r.ec != std::errc()) continue;
      if (array.size() > 1) array += ',';
      array.append(buf, r.ptr);
    }
    // %.*e with 0 to 19 random digits gives rounded forms that are not the shortest round-trip
    // text.
    const int n = std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(random() % 20), x);
    array += ',';
    array.append(buf, static_cast<std::size_t>(n));
  }
  array += ']';
  EXPECT_TRUE(agrees(array));
}

// Integers beyond 64 bits keep every digit (the reference reader rounds
// them); a fraction or an exponent still makes a double.
TEST(ReadJson, KeepsIntegersBeyond64BitsExact) {
  // at_limit is 4300 nines and huge is 2,000,000 fives; each is checked both as an object value
  // and as an array element.
  const std::string at_limit(4300, '9');
  const std::string huge(2'000'000, '5');
  for (const std::string& digits : {std::string("18446744073709551616"), std::string("-9223372036854775809"),
                                    std::string("123456789012345678901234567890"), at_limit, huge}) {
    const auto j = read_json("{\"n\":" + digits + ",\"l\":[1," + digits + "]}");
    ASSERT_TRUE(j.has_value());
    EXPECT_TRUE(base::json_big_int_text((*j)["n"]).value_or("") == digits);
    EXPECT_TRUE(base::json_big_int_text((*j)["l"][1]).value_or("") == digits);
  }
  // Values at the 64-bit limits keep the plain kinds: UINT64_MAX stays unsigned and INT64_MIN
  // stays signed.
  EXPECT_TRUE((*read_json("18446744073709551615")).is_number_unsigned());
  EXPECT_TRUE((*read_json("-9223372036854775808")).is_number_integer());
  EXPECT_TRUE((*read_json("123456789012345678901234567890.0")).is_number_float());
  EXPECT_TRUE((*read_json("1234567890123456789012345678e2")).is_number_float());
}

TEST(ReadJson, RefusesNestingBeyondItsLimit) {
  // The text nests three levels (array, object, array), so a limit of 3 admits it and 2 refuses
  // it.
  EXPECT_TRUE(read_json("[{\"a\":[1]}]", 3).has_value());
  EXPECT_FALSE(read_json("[{\"a\":[1]}]", 2).has_value());
  // The default limit's 10000 levels, on the stack a program's main thread has.
  kvtest::run_on_stack(8 << 20, [] {
    EXPECT_TRUE(read_json(std::string(10000, '[') + std::string(10000, ']')).has_value());
    EXPECT_FALSE(read_json(std::string(10001, '[') + std::string(10001, ']')).has_value());
  });
}

}  // namespace
