// repr/str of every kind, compared row by row with Debian's python3.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "python_oracle.hpp"

using base::Value;

namespace {

// Python side of the table: each request entry is a Python expression evaluated with eval, and the
// row returned is [repr, str] as hex of their UTF-8 bytes; surrogatepass lets a lone surrogate
// encode instead of raising, so such texts can be compared too.
const char* kReprScript = R"(
import sys, json
out = []
for e in json.load(open(sys.argv[1])):
    v = eval(e)
    out.append([repr(v).encode('utf-8', 'surrogatepass').hex(),
                str(v).encode('utf-8', 'surrogatepass').hex()])
json.dump(out, sys.stdout)
)";

// Compares our repr and str of each value with Python's on the same value.
void expect_python_forms(const std::vector<Value>& rows) {
  // One request holds every row so the interpreter starts once; the answer must have one row per
  // value before it is indexed.
  nlohmann::json request = nlohmann::json::array();
  for (const auto& v : rows) request.push_back(oracle::py_expr(v));
  const nlohmann::json answer = oracle::run(kReprScript, request);
  ASSERT_EQ(answer.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + request[i].get<std::string>());
    // Column 0 of each answer row is Python's repr and column 1 its str, both turned back into
    // bytes.
    EXPECT_EQ(base::repr(rows[i]), oracle::unhex(answer[i][0].get<std::string>()));
    EXPECT_EQ(base::str(rows[i]), oracle::unhex(answer[i][1].get<std::string>()));
  }
}

Value cx(double re, double im) { return Value(std::complex<double>(re, im)); }

// UTF-8 of a code point; surrogates get the 3-byte form that base::Value uses
// for Python's lone surrogates.
std::string utf8(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    // Three bytes cover the rest of the BMP, surrogates U+D800 to U+DFFF included, which strict
    // UTF-8 would refuse.
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    // Four bytes from U+10000: U+1F600 gives f0 9f 98 80.
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
  return out;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Scalars at the edges of their text forms: the int64 limits, both zeros, reals on each side of
// Python's switch to exponent form, the smallest subnormal and the largest finite double, inf and
// nan, and complex numbers with signed-zero, inf and nan parts.
TEST(TextForms, ScalarsAgreeWithPython) {
  expect_python_forms({
      Value(), Value(true), Value(false),
      Value(0), Value(7), Value(-1), Value(-42),
      Value(std::numeric_limits<std::int64_t>::max()), Value(std::numeric_limits<std::int64_t>::min()),
      Value(0.0), Value(-0.0), Value(1.0), Value(-1.5), Value(1e-05), Value(0.0001), Value(0.00012),
      Value(1e16), Value(1234567890123456.0), Value(9999999999999998.0), Value(12345678901234567.0),
      Value(1.5e+300), Value(5e-324), Value(2.2250738585072014e-308), Value(1.7976931348623157e308),
      Value(kInf), Value(-kInf), Value(kNan), Value(0.1 + 0.2), Value(20000000.0), Value(3e-08),
      Value(1e22), Value(1e23), Value(123456.789), Value(0.5), Value(100.0), Value(1e-4 * 3),
      Value(9007199254740993.0), Value(-2.5e-10), Value(6.02214076e23),
      cx(1, 2), cx(0, 2), cx(-0.0, -1), cx(1, -0.0), cx(kNan, kInf), cx(0, 0), cx(0, -0.0),
      cx(-0.0, 0), cx(1.5, 1e-05), cx(1e16, -1e16), cx(kInf, kNan), cx(0, kNan), cx(-kInf, -kInf),
      cx(0.1, 0.2),
  });
}

TEST(TextForms, TextsAgreeWithPython) {
  // Texts that test quote choice (a single quote switches repr to double quotes unless both kinds
  // occur), escapes of control characters, code points Python counts as unprintable, a lone
  // surrogate and astral ones.
  expect_python_forms({
      Value(""), Value("Q3"), Value("it's"), Value("say \"hi\""), Value("both ' and \""),
      Value("back\\slash"), Value("tab\tnew\nline\rcr"), Value(std::string("nul\0byte", 8)),
      Value("\x01\x1f\x7f"), Value("\a\b\f\v"), Value("量子比特"), Value("找到的tid字符串: "),
      Value(utf8(0xa0)), Value(utf8(0xad)), Value(utf8(0x200b)), Value(utf8(0x2028)), Value(utf8(0x2029)),
      Value(utf8(0xfeff)), Value(utf8(0xe000)), Value(utf8(0x10ffff)), Value(utf8(0x378)),
      Value(utf8(0xd800)), Value(utf8(0x1f600)), Value(utf8(0x85)), Value(utf8(0xe9) + "t" + utf8(0x301)),
      Value(utf8(0x3000)), Value(utf8(0xff0c)), Value(std::string("'").append(utf8(0x2028)).append("\"")),
      Value(utf8(0xf0000)), Value(utf8(0xe0001)), Value(utf8(0x110bd)),
  });
}

TEST(TextForms, ContainersAgreeWithPython) {
  using base::dict;
  using base::list;
  using base::tuple;
  base::Set small_ints{1, 2, 3};
  base::Set one_text{"Q1"};
  // Containers, empty and nested, with the one-element tuple's trailing comma, dict keys of
  // several kinds, and sets, whose repr is set() when empty.
  expect_python_forms({
      list({}), list({1, 2.5, "x", Value()}), tuple({}), tuple({"Q3"}), tuple({"Q0", "Q1"}),
      tuple({tuple({1}), list({tuple({})})}), list({list({list({})})}),
      dict({}), dict({{"tid", 7}}), dict({{"a", dict({{"b", list({1, 2})}})}}),
      dict({{1, "one"}, {2, "two"}}), dict({{tuple({"Q0", "Q1"}), 0.5}, {tuple({}), Value()}}),
      dict({{true, 1}, {Value(), 2}, {1.5, 3}}),
      Value(base::Set{}), Value(small_ints), Value(one_text),
      list({cx(1, 2), Value(-0.0), Value(kNan)}), tuple({"it's", "q\"", Value(utf8(0x2028))}),
  });
}

// Bytes with every byte value and each quoting case, integers too large for an int64 (so they are
// made through literal_eval) and Ellipsis, alone and inside containers.
TEST(TextForms, BytesBigIntsAndEllipsisAgreeWithPython) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const auto b = [](std::string s) { return Value(base::Bytes{std::move(s)}); };
  const auto big = [](const char* text) { return base::literal_eval(text); };
  expect_python_forms({
      b(""), b("x"), b(all_bytes), b("it's"), b("say \"hi\""), b("both ' and \""), b("back\\slash"),
      b(std::string("\0\t\n\r\x7f\x80\xff", 7)),
      big("9223372036854775808"), big("-9223372036854775809"), big("18446744073709551616"),
      big("-1267650600228229401496703205376"),
      big("1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"),
      Value(base::kEllipsis),
      base::list({b("k"), big("36893488147419103232"), Value(base::kEllipsis)}),
      base::dict({{b("k"), Value(base::kEllipsis)}, {big("-36893488147419103232"), b("v")}}),
  });
}

TEST(TextForms, RandomRealsAgreeWithPython) {
  // A fixed seed keeps the rows the same from run to run.
  std::mt19937_64 rng(20240611);
  std::vector<Value> rows;
  // Arbitrary bit patterns cover every exponent and the subnormals.
  while (rows.size() < 3000) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN bit patterns are skipped, so all 3000 rows are finite or infinite.
    if (!std::isnan(d)) rows.emplace_back(d);
  }
  // Short decimal values, as configuration files hold them.
  std::uniform_int_distribution<int> mant(1, 999999), exp(-30, 30);
  for (int i = 0; i < 2000; ++i) {
    // Builds a decimal text such as "15e-3" and reads the nearest double from it, 0.015 in that
    // case.
    const std::string text = std::to_string(mant(rng)) + "e" + std::to_string(exp(rng));
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    // Odd rows take the negative, so both signs appear.
    rows.emplace_back(i % 2 ? d : -d);
  }
  // Around the switch to exponent form.
  for (double d : {1e-4, 1e-5, 1e15, 1e16, 1e17}) {
    rows.emplace_back(std::nextafter(d, 0.0));
    rows.emplace_back(std::nextafter(d, kInf));
  }
  expect_python_forms(rows);
}

TEST(TextForms, RandomTextsAgreeWithPython) {
  std::mt19937_64 rng(7);
  std::vector<Value> rows;
  // pick chooses the range of each code point: 0 and 1 give ASCII, 2 Latin-1, 3 and 4 the rest of
  // the BMP with surrogates included, 5 an astral code point.
  std::uniform_int_distribution<std::uint32_t> pick(0, 5), ascii(0, 0x7f), latin(0x80, 0xff),
      bmp(0x100, 0xffff), astral(0x10000, 0x10ffff);
  for (int i = 0; i < 400; ++i) {
    std::string s;
    for (int k = 0; k < 12; ++k) {
      switch (pick(rng)) {
        case 0:
        case 1: s += utf8(ascii(rng)); break;
        case 2: s += utf8(latin(rng)); break;
        case 3:
        case 4: s += utf8(bmp(rng)); break;
        default: s += utf8(astral(rng)); break;
      }
    }
    // Each of the 400 texts holds 12 code points.
    rows.emplace_back(s);
  }
  expect_python_forms(rows);
}

// Checks format_exp, format_fixed and format_general against Python's format() with
// '.<precision>e', 'f' and 'g', including rounding ties, precision 0, signed zero, subnormals and
// non-finite values.
TEST(TextForms, NumberFormatsAgreeWithPython) {
  struct Row {
    double d;
    int precision;
    char type;
  };
  const std::vector<Row> rows = {
      {1e6, 2, 'e'},     {0.000123456, 3, 'e'}, {-0.0, 2, 'e'}, {5e-324, 2, 'e'}, {1.5e300, 0, 'e'},
      {kNan, 2, 'e'},    {-kInf, 2, 'e'},       {2.5, 0, 'f'},  {0.125, 2, 'f'},  {1e20, 3, 'f'},
      {-1.005, 2, 'f'},  {1e308, 2, 'f'},       {0.5, 0, 'f'},  {1234567.0, 3, 'g'}, {1e-5, 3, 'g'},
      {0.0001, 3, 'g'},  {100000.0, 6, 'g'},    {1e16, 17, 'g'}, {-0.0, 3, 'g'},   {0.1, 0, 'g'},
      {123.456, 1, 'g'}, {kInf, 4, 'g'},
  };
  nlohmann::json request = nlohmann::json::array();
  for (const auto& r : rows) {
    // Each request reads like format(<py_expr of d>, '.2e') and is evaluated by the same script as
    // the repr rows.
    request.push_back("format(" + oracle::py_expr(Value(r.d)) + ", '." + std::to_string(r.precision) +
                      r.type + "')");
  }
  const auto answer = oracle::run(kReprScript, request);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(request[i].get<std::string>());
    const auto& r = rows[i];
    const std::string ours = r.type == 'e'   ? base::format_exp(r.d, r.precision)
                             : r.type == 'f' ? base::format_fixed(r.d, r.precision)
                                             : base::format_general(r.d, r.precision);
    // format() returns a str, so the str column equals the formatted text, while the repr column
    // would add quotes.
    EXPECT_EQ(ours, oracle::unhex(answer[i][1].get<std::string>()));
  }
}

TEST(TextForms, BytesThatAreNotUtf8ShowAsEscapes) {
  // Python's str cannot hold them; the text form must still be readable and
  // must not pass the broken bytes through.
  EXPECT_EQ(base::repr(Value(std::string("a\xff") + "b")), "'a\\xffb'");
  // A truncated multibyte sequence becomes one escape per byte.
  EXPECT_EQ(base::repr(Value(std::string("\xe4\xb8"))), "'\\xe4\\xb8'");
}
