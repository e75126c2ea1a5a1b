// Value <-> JSON at the edges: lossless round trips, and the same documents
// and errors as Python's json module (checked against Debian's python3).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "python_oracle.hpp"

using base::dict;
using base::list;
using base::tuple;
using base::Value;

namespace {

// Runs fn and returns the message of the E it throws. Any other std::exception comes back as
// "wrong kind: " plus its what() text, and a call that throws nothing gives "no error", so each
// outcome fails the EXPECT_EQ it feeds with a readable value.
template <class E>
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

// An Object with nothing but a type name, so the writer's refusal must name the type "Blob".
struct Blob : base::Object {
  std::string type_name() const override { return "Blob"; }
};

// A function-local static, built on first use, so every test compares against one instance. It
// covers the int64 extremes, -0.0, the smallest subnormal 5e-324, 0.1 + 0.2, control bytes,
// multi-byte UTF-8, and dict keys not in sorted order ("b" before "a").
const Value& sample() {
  static const Value v = dict({
      {"z", Value()},
      {"flags", list({true, false})},
      {"ints", list({0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})},
      {"reals", list({0.1, 1e-05, -0.0, 2.0, 20000000.0, 1e16, 1.5e300, 5e-324, 0.1 + 0.2})},
      {"texts", list({"", "Q3", "量子比特", "tab\tquote\"back\\slash", "\x01\x1f\x7f", "\xf0\x9f\x98\x80"})},
      {"nested", dict({{"b", dict({{"c", list({})}})}, {"a", dict({})}})},
  });
  return v;
}

}  // namespace

TEST(Json, RoundTripIsLosslessAndKeepsKeyOrder) {
  // Dumps the ordered form to text and parses it back, so the round trip goes through the written
  // document and not only through the in-memory tree.
  const std::string text = base::to_ojson(sample()).dump();
  const Value back = base::from_ojson(base::ojson::parse(text));
  EXPECT_EQ(back, sample());
  // repr is compared as well as equality, so the printed form (key order, real versus int
  // spelling) must match too.
  EXPECT_EQ(base::repr(back), base::repr(sample()));
  // Kinds survive: 2.0 stays a real, 0 stays an int.
  EXPECT_TRUE(back["reals"].as_list()[3].is_real());
  EXPECT_TRUE(back["ints"].as_list()[0].is_int());
  // -0.0 == 0.0 holds for doubles, so only signbit shows that the sign survived the text.
  EXPECT_TRUE(std::signbit(back["reals"].as_list()[2].as_real()));
  // The unordered form keeps values too.
  EXPECT_EQ(base::from_json(nlohmann::json::parse(base::to_json(sample()).dump())), sample());
}

TEST(Json, DocumentsMatchPythonsJsonModule) {
  const std::vector<Value> rows = {
      sample(),
      tuple({1, tuple({"a"}), list({})}),
      dict({{1, "int key"}, {2.5, "real key"}, {true, "bool key"}, {Value(), "none key"}, {1e16, "big"},
            {-0.0, "negative zero"}}),
      dict({{"k", tuple({1.5, Value()})}}),
  };
  nlohmann::json request = nlohmann::json::array();
  // Each row goes to Python as an expression that it evals and dumps with compact separators and
  // ensure_ascii=False, so non-ASCII text is written as itself.
  for (const auto& v : rows) request.push_back(oracle::py_expr(v));
  // The answer is the hex of each document's UTF-8 bytes, so it passes through the JSON reply
  // unchanged.
  const auto answer = oracle::run(R"(
import sys, json
out = [json.dumps(eval(e), separators=(',', ':'), ensure_ascii=False).encode().hex()
       for e in json.load(open(sys.argv[1]))]
json.dump(out, sys.stdout)
)",
                                  request);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Byte-for-byte equality with Python's compact dump, including how int, real, bool and None
    // keys are spelled as strings.
    EXPECT_EQ(base::to_ojson(rows[i]).dump(), oracle::unhex(answer[i].get<std::string>())) << request[i];
  }
}

// Sets and arrays have no JSON form of their own and are written as arrays, nested by shape. A
// tuple therefore comes back as a list.
TEST(Json, ContainersWithoutJsonFormBecomeArrays) {
  EXPECT_EQ(base::to_ojson(Value(base::Set{3, 1})).dump(), "[3,1]");
  EXPECT_EQ(base::to_ojson(Value(base::Array::integer({1, 2, 3, 4}, {2, 2}))).dump(), "[[1,2],[3,4]]");
  EXPECT_TRUE(base::from_ojson(base::to_ojson(tuple({1}))).is_list());
}

// Each case checks both the error kind and Python's exact message. NaN and infinity are refused
// even as dict keys.
TEST(Json, UnwritableValuesAreErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of<base::ValueError>([&] { base::to_ojson(list({nan})); }),
            "Out of range float values are not JSON compliant: nan");
  EXPECT_EQ(message_of<base::ValueError>([&] { base::to_json(Value(-inf)); }),
            "Out of range float values are not JSON compliant: -inf");
  EXPECT_EQ(message_of<base::ValueError>([&] { base::to_ojson(dict({{inf, 1}})); }),
            "Out of range float values are not JSON compliant: inf");
  EXPECT_EQ(message_of<base::TypeError>([] { base::to_ojson(Value(std::complex<double>(1, 2))); }),
            "Object of type complex is not JSON serializable");
  EXPECT_EQ(message_of<base::TypeError>([] { base::to_ojson(dict({{"w", Value(std::make_shared<Blob>())}})); }),
            "Object of type Blob is not JSON serializable");
  EXPECT_EQ(message_of<base::TypeError>([] { base::to_ojson(dict({{tuple({1}), 1}})); }),
            "keys must be str, int, float, bool or None, not tuple");
  EXPECT_EQ(message_of<base::TypeError>([] { base::to_ojson(Value(base::Bytes{"x"})); }),
            "Object of type bytes is not JSON serializable");
  EXPECT_EQ(message_of<base::TypeError>([] { base::to_json(list({Value(base::kEllipsis)})); }),
            "Object of type ellipsis is not JSON serializable");
  // A number beyond 64 bits is refused as a value, while the next case accepts the same kind of
  // number as a key, because keys are written as strings.
  EXPECT_EQ(message_of<base::ValueError>([] { base::to_ojson(base::literal_eval("-18446744073709551616")); }),
            "int -18446744073709551616 is too large for a JSON number (at most 64 bits)");
  EXPECT_EQ(base::to_ojson(dict({{base::literal_eval("18446744073709551616"), 1}})).dump(),
            R"({"18446744073709551616":1})");
}

TEST(Json, NumbersFromJson) {
  // 18446744073709551615 is the largest uint64, above the int64 range.
  const Value v = base::from_ojson(base::ojson::parse(R"({"u": 18446744073709551615, "i": -5})"));
  // Above int64 an integer stays exact (Python reads it as an int) and goes
  // back out as the same number.
  EXPECT_TRUE(v["u"].is_big_int());
  EXPECT_EQ(v["u"].repr(), "18446744073709551615");
  EXPECT_EQ(base::to_ojson(v).dump(), R"({"u":18446744073709551615,"i":-5})");
  EXPECT_EQ(v["i"].as_int(), -5);
  // Keys keep document order ("b" before "a") when read into a Value.
  EXPECT_EQ(base::repr(base::from_ojson(base::ojson::parse(R"({"b": 2, "a": 1})"))), "{'b': 2, 'a': 1}");
}
