// Ints beyond 64 bits: conversions checked against Python's own int on
// random values, and the Value rules around them (one form per integer,
// equality and hashing with reals, what refuses them).
#include "base/bigint.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/gcc12_restrict.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "python_oracle.hpp"
#include "support/expect.hpp"

namespace {

using base::BigInt;
using base::Value;

TEST(BigInt, ConversionsAgreeWithPython) {
  // A fixed seed makes the random values the same on every run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  std::vector<std::string> rows;
  for (int i = 0; i < 400; ++i) {
    // Lengths around the 64-bit edge, the 53-bit rounding and the double range.
    const int digits = i < 100 ? 20 + i % 2 : 20 + static_cast<int>(rng() % 320);
    std::string s = std::to_string(1 + rng() % 9);
    while (static_cast<int>(s.size()) < digits) s.push_back(static_cast<char>('0' + rng() % 10));
    KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
    if (i % 7 == 3) s = "1" + std::string(static_cast<std::size_t>(digits - 1), '0');
    // About half the values are made negative, which tests the sign in every conversion.
    if (rng() % 2) s.insert(0, "-");
    KV_GCC12_FALSE_RESTRICT_END
    rows.push_back(s);
  }
  // Exact halfway cases of the rounding to a double: 2^64 + 2^11 (ties to
  // even, down) and 2^64 + 3 * 2^11 (up), and one just above a half.
  rows.push_back("18446744073709553664");
  rows.push_back("18446744073709557760");
  rows.push_back("18446744073709553665");
  // One past the int64 maximum and one below the int64 minimum: the smallest magnitudes that must
  // still come out as BigInt.
  rows.push_back("9223372036854775808");
  rows.push_back("-9223372036854775809");
  nlohmann::json request = nlohmann::json::array();
  for (const auto& s : rows) request.push_back(s);
  // For each text, the Python script gives four things: the decimal form, the float as hex or
  // 'overflow', and the little-endian two's-complement bytes. The last is whether the float is
  // exactly equal to the int. The byte length (bit_length + 8) // 8 leaves room for the sign bit;
  // for example, 128 has 8 bits and gets 2 bytes, 80 00.
  const auto answer = oracle::run(R"(
import json, sys
out = []
for s in json.load(open(sys.argv[1])):
    n = int(s)
    try:
        f = float(n).hex()
    except OverflowError:
        f = 'overflow'
    b = n.to_bytes((n.bit_length() + 8) // 8, 'little', signed=True)
    out.append([str(n), f, b.hex(), n == float(n) if f != 'overflow' else False])
json.dump(out, sys.stdout)
)",
                                  request);
  ASSERT_EQ(answer.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    // Every text is a whole number of at least 20 digits outside the int64 range, so literal_eval
    // must give a BigInt, which the next line asserts.
    const Value v = base::literal_eval(rows[i]);
    ASSERT_TRUE(v.is_big_int());
    const BigInt& b = v.as_big_int();
    EXPECT_EQ(b.to_decimal(), answer[i][0].get<std::string>());
    const std::string f = answer[i][1].get<std::string>();
    if (f == "overflow") {
      EXPECT_FALSE(b.to_double().has_value());
      // When Python cannot make a float, to_double gives no value and Value::to_real raises
      // OverflowError with Python's own message.
      test_support::expect_error<base::OverflowError>([&] { (void)v.to_real(); },
                                                      "int too large to convert to float");
    } else {
      ASSERT_TRUE(b.to_double().has_value());
      // Python's float.hex text is read back with strtod, which accepts hex floats, so the double
      // must match bit for bit.
      EXPECT_EQ(*b.to_double(), std::strtod(f.c_str(), nullptr));
      // A BigInt equals a double only when the double holds it exactly, the same as Python's n ==
      // float(n).
      EXPECT_EQ(v == Value(*b.to_double()), answer[i][3].get<bool>());
    }
    EXPECT_EQ(oracle::hex(b.to_twos_complement()), answer[i][2].get<std::string>());
    // Reading back the two's-complement bytes gives the same Value, so the round trip keeps both
    // sign and magnitude.
    EXPECT_EQ(BigInt::from_twos_complement(b.to_twos_complement()), v);
  }
}

TEST(BigInt, AnIntegerHasOneForm) {
  // Every maker gives an int inside the int64 range and a BigInt outside.
  EXPECT_TRUE(BigInt::from_digits("9223372036854775807", 10, false).is_int());
  // With the negative flag, the digits of 2^63 give the int64 minimum, which still fits in an int.
  EXPECT_TRUE(BigInt::from_digits("9223372036854775808", 10, true).is_int());
  EXPECT_TRUE(BigInt::from_digits("9223372036854775808", 10, false).is_big_int());
  EXPECT_TRUE(BigInt::from_digits("0", 10, true).is_int());
  // Two 0xff bytes are -1 in two's complement, and an empty string is 0, so both come back as
  // plain ints.
  EXPECT_EQ(BigInt::from_twos_complement(std::string("\xff\xff", 2)), Value(-1));
  EXPECT_EQ(BigInt::from_twos_complement(""), Value(0));
  EXPECT_TRUE(BigInt::from_twos_complement(std::string("\0\0\0\0\0\0\0\x80\xff", 9)).is_int());
  // The repr on the next line shows that {0, 0, 1} is 2^64, so each entry weighs 2^32 times the
  // one before it. Trailing zero entries do not bring a value back into the int range.
  EXPECT_TRUE(BigInt::from_magnitude(false, {0, 0, 1, 0, 0}).is_big_int());
  EXPECT_EQ(base::repr(BigInt::from_magnitude(true, {0, 0, 1})), "-18446744073709551616");
}

TEST(BigInt, ValueRules) {
  const Value big = base::literal_eval("18446744073709551616");
  EXPECT_EQ(big.type_name(), "int");
  EXPECT_TRUE(big.is_number());
  EXPECT_TRUE(big.truthy());
  // 2^64 is exactly a double, so the BigInt equals that real and its complex form, and it hashes
  // the same, as needed for the set at the end.
  EXPECT_EQ(big, Value(18446744073709551616.0));
  EXPECT_EQ(big, Value(std::complex<double>(18446744073709551616.0, 0)));
  EXPECT_EQ(big.hash(), Value(18446744073709551616.0).hash());
  // 2^64 + 1 is not equal to the double 2^64, even though it rounds to it: the comparison is
  // exact, not done after rounding.
  EXPECT_NE(big, base::literal_eval("18446744073709551617"));
  EXPECT_NE(base::literal_eval("18446744073709551617"), Value(18446744073709551616.0));
  EXPECT_NE(big, Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(big.to_real(), 18446744073709551616.0);
  test_support::expect_error<base::OverflowError>([&] { (void)big.to_int(); },
                                                  "Python int too large to convert to C long");
  test_support::expect_error<base::OverflowError>([&] { (void)big.as_int(); },
                                                  "Python int too large to convert to C long");
  // Because equal values hash the same, the BigInt and the real fall into one entry of the set.
  base::Set s{big, Value(18446744073709551616.0)};
  EXPECT_EQ(s.size(), 1u);
}

TEST(BytesAndEllipsis, ValueRules) {
  const Value b(base::Bytes{"ab"});
  EXPECT_EQ(b.type_name(), "bytes");
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(b.truthy());
  EXPECT_FALSE(Value(base::Bytes{}).truthy());
  // Bytes and text with the same characters are still unequal.
  EXPECT_NE(b, Value("ab"));  // bytes never equal text
  EXPECT_EQ(b, Value(base::Bytes{"ab"}));
  EXPECT_EQ(b.hash(), Value(base::Bytes{"ab"}).hash());
  const Value e(base::kEllipsis);
  EXPECT_EQ(e.type_name(), "ellipsis");
  EXPECT_EQ(e, base::literal_eval("..."));
  EXPECT_NE(e, Value());
  EXPECT_TRUE(e.truthy());
  // literal_repr writes Ellipsis as "...", which literal_eval reads back, while repr spells it out
  // as "Ellipsis".
  EXPECT_EQ(base::literal_repr(base::list({e, b})), "[..., b'ab']");
  EXPECT_EQ(base::repr(base::list({e, b})), "[Ellipsis, b'ab']");
  test_support::expect_error<base::TypeError>([&] { (void)e.to_real(); }, "must be real number, not ellipsis");
}

// The typed reads on the kinds beyond int64, bytes and Ellipsis: each either
// reads or raises its own kind of error with its own text.
TEST(TypedReads, KindsBeyondTheCommonOnes) {
  // big is -2^64, which a double holds exactly. huge is 10^400, which is past the double range, so
  // only huge overflows in to_real.
  const Value big = base::literal_eval("-18446744073709551616");
  const Value huge = base::literal_eval("1" + std::string(400, '0'));
  const Value bytes(base::Bytes{"ab"}), ellipsis(base::kEllipsis);
  EXPECT_EQ(big.to_real(), -18446744073709551616.0);
  // overflow chooses which error is expected: OverflowError for values out of range, TypeError for
  // the wrong kind of value.
  struct Case {
    const char* what;
    std::function<void()> read;
    bool overflow;
    const char* message;
  };
  const std::vector<Case> cases{
      {"as_int big", [&] { (void)big.as_int(); }, true, "Python int too large to convert to C long"},
      {"to_int big", [&] { (void)big.to_int(); }, true, "Python int too large to convert to C long"},
      {"to_real huge", [&] { (void)huge.to_real(); }, true, "int too large to convert to float"},
      {"as_real big", [&] { (void)big.as_real(); }, false, "expected float, got int"},
      {"as_text bytes", [&] { (void)bytes.as_text(); }, false, "expected str, got bytes"},
      {"as_int bytes", [&] { (void)bytes.as_int(); }, false, "expected int, got bytes"},
      {"to_real bytes", [&] { (void)bytes.to_real(); }, false, "must be real number, not bytes"},
      {"items bytes", [&] { (void)bytes.items(); }, false, "'bytes' object is not a list or tuple"},
      {"as_list ellipsis", [&] { (void)ellipsis.as_list(); }, false, "expected list, got ellipsis"},
      {"as_tuple big", [&] { (void)big.as_tuple(); }, false, "expected tuple, got int"},
      {"items ellipsis", [&] { (void)ellipsis.items(); }, false, "'ellipsis' object is not a list or tuple"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.overflow)
      test_support::expect_error<base::OverflowError>(c.read, c.message);
    else
      test_support::expect_error<base::TypeError>(c.read, c.message);
  }
}

}  // namespace

namespace {

// Digits in a power-of-two base are packed as bits: checked against
// Python's int(text, base) at lengths around limb edges, with underscores,
// upper-case letters and leading zeros.
TEST(BigInt, PowerOfTwoBasesAgreeWithPython) {
  std::mt19937_64 rng(11);
  // There are 32 digit characters, one for each value in the largest base; each base draws only
  // from its first `base` of them.
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  nlohmann::json request = nlohmann::json::array();
  std::vector<std::pair<std::string, int>> rows;
  for (const int base : {2, 4, 8, 16, 32}) {
    for (int i = 0; i < 40; ++i) {
      // The first ten lengths are 60 to 69 digits, which in base 2 sits around the 64-bit edge.
      // The rest are from 1 to 400 digits.
      const int length = i < 10 ? 60 + i : 1 + static_cast<int>(rng() % 400);
      std::string s;
      for (int k = 0; k < length; ++k) {
        char c = kDigits[rng() % static_cast<unsigned>(base)];
        // About one digit in three is upper case, and an underscore may come before any digit but
        // the first, so no text starts with one.
        if (rng() % 3 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (k > 0 && rng() % 9 == 0) s.push_back('_');
        s.push_back(c);
      }
      // Every fifth text gets three leading zeros, which must not change the value.
      if (i % 5 == 0) s.insert(0, "000");
      rows.emplace_back(s, base);
      request.push_back({s, base});
    }
  }
  const auto answer = oracle::run(R"(
import json, sys
json.dump([hex(int(s, b)) for s, b in json.load(open(sys.argv[1]))], sys.stdout)
)",
                                  request);
  ASSERT_EQ(answer.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [text, base] = rows[i];
    SCOPED_TRACE(std::to_string(base) + ": " + text);
    const std::string want = answer[i].get<std::string>();
    // Python is given only the magnitude, so the sign is added here from the flag and each text is
    // checked both ways.
    for (const bool negative : {false, true}) {
      const Value v = BigInt::from_digits(text, base, negative);
      // Zero is never signed, because "0x0" is the form for zero either way.
      const std::string shown = want == "0x0" || !negative ? want : "-" + want;
      if (v.is_big_int()) {
        // Values outside int64 come back as a BigInt and are compared through to_hex. Values
        // inside come back as an int and are formatted below.
        EXPECT_EQ(v.as_big_int().to_hex(), shown);
      } else {
        const std::int64_t i = v.as_int();
        // The negation is done in unsigned arithmetic, so the int64 minimum gives 2^63 instead of
        // overflowing.
        const std::uint64_t mag = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, mag, 16).ptr;
        EXPECT_EQ((i < 0 ? "-0x" : "0x") + std::string(buf, end), shown);
      }
    }
  }
}

}  // namespace
