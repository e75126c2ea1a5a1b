#include "platform/razud/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
namespace wire = platform::razud::wire;

struct Opaque : base::Object {
  std::string type_name() const override { return "Opaque"; }
};

struct Case {
  const char* name;
  Value value;
  const char* text;  // the exact wire form
};

TEST(Wire, EveryKindHasAnExactFormAndReadsBackWithItsKind) {
  base::Dict odd_keys;
  odd_keys.set(Value(1), Value("one"));
  odd_keys.set(Value("$t"), Value(true));
  const Case cases[] = {
      {"none", Value(), "null"},
      {"bool", Value(true), "true"},
      {"int", Value(1), "1"},
      {"real that looks whole", Value(1.0), "1.0"},
      {"small real", Value(1e-05), "1e-05"},
      {"big real", Value(2e16), "2e+16"},
      {"negative zero", Value(-0.0), "-0.0"},
      {"text with escapes", Value("a\"b\\c\nd\x01 é"), "\"a\\\"b\\\\c\\nd\\u0001 é\""},
      {"list", base::list({1, 2.5, "x"}), "[1,2.5,\"x\"]"},
      {"tuple", base::tuple({"Q0", "Q1"}), "{\"$t\":\"tuple\",\"v\":[\"Q0\",\"Q1\"]}"},
      {"one-element tuple", base::tuple({"Q3"}), "{\"$t\":\"tuple\",\"v\":[\"Q3\"]}"},
      {"dict keeps order", base::dict({{"b", 1}, {"a", base::dict({{"z", Value()}})}}),
       "{\"b\":1,\"a\":{\"z\":null}}"},
      {"dict with other keys", Value(odd_keys),
       "{\"$t\":\"dict\",\"v\":[[1,\"one\"],[\"$t\",true]]}"},
      {"set", Value(base::Set{Value(3), Value(1)}), "{\"$t\":\"set\",\"v\":[3,1]}"},
      {"complex", Value(std::complex<double>(1, -2)), "{\"$t\":\"complex\",\"v\":[1.0,-2.0]}"},
      {"real array", base::Array::real({1, 2, 3, 4}, {2, 2}),
       "{\"$t\":\"array\",\"dtype\":\"real\",\"shape\":[2,2],\"v\":[1.0,2.0,3.0,4.0]}"},
      {"int array", base::Array::integer({7, -1}),
       "{\"$t\":\"array\",\"dtype\":\"int\",\"shape\":[2],\"v\":[7,-1]}"},
      {"complex array", base::Array::complex({{1, 2}}),
       "{\"$t\":\"array\",\"dtype\":\"complex\",\"shape\":[1],\"v\":[1.0,2.0]}"},
      {"bytes", Value(base::Bytes{std::string("x\0\xff", 3)}), "{\"$t\":\"bytes\",\"v\":[\"7800ff\"]}"},
      {"int beyond 64 bits", base::literal_eval("-1267650600228229401496703205376"),
       "{\"$t\":\"int\",\"v\":[\"-1267650600228229401496703205376\"]}"},
      {"ellipsis", Value(base::kEllipsis), "{\"$t\":\"ellipsis\",\"v\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::encode(c.value), c.text);
    const Value back = wire::decode(c.text);
    EXPECT_EQ(back.kind(), c.value.kind());
    EXPECT_EQ(back.repr(), c.value.repr());
  }
}

TEST(Wire, NestedKindsSurviveInsideContainers) {
  const Value v = base::dict({{"qubits", base::tuple({"Q0"})},
                              {"pairs", base::list({base::tuple({"a", 1.0}), Value()})},
                              {"amp", base::Array::real({0.1, 0.2})}});
  const Value back = wire::decode(wire::encode(v));
  EXPECT_EQ(back.repr(), v.repr());
  EXPECT_TRUE(back["qubits"].is_tuple());
  EXPECT_TRUE(back["pairs"].as_list()[0].as_tuple()[1].is_real());
  EXPECT_TRUE(back["amp"].is_array());
}

TEST(Wire, NonFiniteRealsAreRefusedNeverSentAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Value v;
    const char* message;
  } cases[] = {
      {Value(inf), "cannot send the non-finite real inf"},
      {Value(-inf), "cannot send the non-finite real -inf"},
      {Value(nan), "cannot send the non-finite real nan"},
      {base::list({1, base::dict({{"x", nan}})}), "cannot send the non-finite real nan"},
      {base::Array::real({1, inf}), "cannot send the non-finite real inf"},
      {Value(std::complex<double>(0, nan)), "cannot send the non-finite real nan"},
  };
  for (const auto& c : cases) {
    try {
      wire::encode(c.v);
      ADD_FAILURE() << c.v.repr() << " was encoded";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A number too large for a double is refused on the way in as well.
  EXPECT_THROW(wire::decode("1e999"), base::ValueError);
}

TEST(Wire, MalformedTextAndTagsAreValueErrors) {
  const char* bad[] = {
      "",
      "{\"a\":",
      "[1,2]]",
      "{\"$t\":\"frob\",\"v\":[]}",
      "{\"$t\":\"tuple\"}",
      "{\"$t\":\"complex\",\"v\":[1]}",
      "{\"$t\":\"array\",\"dtype\":\"real\",\"shape\":[3],\"v\":[1.0]}",
      "{\"$t\":\"array\",\"dtype\":\"int\",\"shape\":[1],\"v\":[1.5]}",
      "{\"$t\":\"dict\",\"v\":[[1]]}",
      "{\"$t\":\"dict\",\"v\":[[[1],2]]}",  // an unhashable key
      "{\"$t\":\"bytes\",\"v\":[\"7\"]}",
      "{\"$t\":\"bytes\",\"v\":[\"zz\"]}",
      "{\"$t\":\"int\",\"v\":[\"12a\"]}",
      "{\"$t\":\"int\",\"v\":[12]}",
      "{\"$t\":\"ellipsis\",\"v\":[1]}",
      "18446744073709551615",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      wire::decode(text);
      ADD_FAILURE() << "decoded";
    } catch (const base::ValueError&) {
    } catch (const base::TypeError&) {
    }
  }
  EXPECT_THROW(wire::encode(Value(std::make_shared<Opaque>())), base::TypeError);
}

// An array's shape is checked before anything is built: its element count
// (every axis counted, an empty one as one) overflow-checked and capped.
TEST(Wire, ArrayShapesAreCheckedAndCapped) {
  const std::string sixteen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::pair<std::string, std::string> refused[] = {
      {"[4294967296,4294967296]", "[]"},
      {"[1152921504606846977,16]", sixteen},
      {"[20000000,0]", "[]"},
      {"[16777217]", "[]"},
  };
  for (const auto& [shape, data] : refused) {
    SCOPED_TRACE(shape);
    test_support::expect_error<base::ValueError>(
        [&] {
          wire::decode("{\"$t\":\"array\",\"dtype\":\"int\",\"shape\":" + shape + ",\"v\":" + data + "}");
        },
        "malformed tagged value: array shape " + base::literal_eval(shape).repr() + " exceeds the limit of 16777216 elements");
  }
  // Within the limit: an empty axis is fine and converts to one empty list.
  const Value small = wire::decode("{\"$t\":\"array\",\"dtype\":\"real\",\"shape\":[3,0],\"v\":[]}");
  EXPECT_EQ(small.as_array().shape, (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(small.as_array().to_list().repr(), "[]");
  // The limit is a setting.
  const std::size_t before = wire::max_array_elements();
  wire::set_max_array_elements(4);
  EXPECT_THROW(wire::decode("{\"$t\":\"array\",\"dtype\":\"int\",\"shape\":[5],\"v\":[1,2,3,4,5]}"),
               base::ValueError);
  wire::set_max_array_elements(before);
  // A frozenset keeps its kind on the wire.
  const Value frozen = wire::decode(wire::encode(Value(base::Set::frozen_of({1, 2}))));
  EXPECT_EQ(frozen.repr(), "frozenset({1, 2})");
}

TEST(Wire, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(wire::decode(deep), base::ValueError);
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(wire::decode(ok));
}

TEST(Wire, RequestsAndAnswers) {
  const std::string line = wire::encode_request(
      7, "query", {Value(".")}, base::Dict{{Value("keyword"), Value("Q")}});
  EXPECT_EQ(line, "{\"id\":7,\"method\":\"query\",\"args\":[\".\"],\"kwargs\":{\"keyword\":\"Q\"}}");
  const wire::Request r = wire::decode_request(line);
  EXPECT_EQ(r.id, Value(7));
  EXPECT_EQ(r.method, "query");
  EXPECT_EQ(r.kwargs.at(Value("keyword")), Value("Q"));

  for (const char* bad : {"[1]", "{\"id\":1}", "{\"method\":3}", "{\"method\":\"q\",\"args\":{}}",
                          "{\"id\":\"x\",\"method\":\"q\"}"}) {
    EXPECT_THROW(wire::decode_request(bad), base::ValueError) << bad;
  }

  const wire::Answer ok = wire::decode_answer(wire::encode_result(Value(3), base::tuple({1})));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.result.is_tuple());
  const wire::Answer err = wire::decode_answer(wire::encode_error(Value(), "KeyError", "'Q9.x'"));
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.kind, "KeyError");
  EXPECT_EQ(err.message, "'Q9.x'");
}

TEST(Wire, ErrorKindsComeBackAsTheirOwnTypes) {
  try {
    wire::throw_error("KeyError", "'Q9.x'");
  } catch (const base::KeyError& e) {
    EXPECT_EQ(e.message(), "'Q9.x'");
  }
  EXPECT_THROW(wire::throw_error("ConnectionRefusedError", "m"), base::ConnectionRefusedError);
  EXPECT_THROW(wire::throw_error("NotALiteralError", "m"), base::NotALiteralError);
  try {
    wire::throw_error("FancyError", "boom");
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.message(), "FancyError: boom");
  }
}

}  // namespace
