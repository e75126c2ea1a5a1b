/*
 * Tests the wire format in both directions. Values encode to exact JSON text, with `$t`-tagged
 * objects for kinds plain JSON lacks, and decode back with their kind kept. Non-finite reals,
 * malformed text, oversized array shapes, deep nesting and over-long integers are refused with
 * named errors. Requests, answers and error kinds are framed and mapped. The decoder is also
 * compared against nlohmann's reader over random and damaged documents, with `as_json`,
 * `fits_a_message` and `random_document` feeding that comparison. Tests that change the array
 * limit or the digit limit restore them afterwards.
 */
#include "platform/razud/wire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/literal.hpp"
#include "platform/razud/stored.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
namespace wire = platform::razud::wire;

// An object kind with no wire form: encoding it must raise a TypeError (checked near the end of
// the malformed-input test).
struct Opaque : base::Object {
  std::string type_name() const override { return "Opaque"; }
};

// One round-trip case: a value, and the exact text it must encode to and decode from.
struct Case {
  const char* name;
  Value value;
  const char* text;  // the exact wire form
};

TEST(Wire, EveryKindHasAnExactFormAndReadsBackWithItsKind) {
  // Its keys are an int and the tag name itself, so this dict travels in the tagged pair-list form
  // shown in the cases below rather than as a JSON object.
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
  // Each case is checked both ways: the text must match byte for byte, and decoding that text must
  // give back the same kind and repr, so a tuple read back as a list, or 1.0 read back as 1,
  // fails.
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
  // The 1.0 inside the nested tuple must stay a real after the round trip, not collapse to the int
  // 1.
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
  // Encoding must throw a ValueError that names the bad real, even when it sits inside a list, a
  // dict, an array or one part of a complex number; an encode that returns instead is reported as
  // a failure.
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
  };
  // Either ValueError or TypeError counts as a refusal; any other exception type escapes and fails
  // the test, and a decode that returns is reported.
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
  // Data of sixteen elements, sized to match what an unchecked 64-bit product of the second shape
  // would wrap to.
  const std::string sixteen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  // Shapes whose products overflow or exceed the limit: 2^32 × 2^32 wraps to 0, matching the empty
  // data; (2^60+1) × 16 wraps to 16, matching `sixteen`; 20000000 × 0 counts the empty axis as
  // one, giving 20000000; 16777217 is one over the limit. Each must be refused by its shape,
  // whatever data follows it.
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
  // A 3×0 shape has zero elements, so the empty data is accepted and the shape is kept as given.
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

// Texts are scanned several bytes at a time: a byte that needs an escape
// (or is part of a longer character) is found wherever it stands, at every
// place of texts longer and shorter than a step, and written as the
// general JSON writer writes it.
TEST(Wire, TextsAreWrittenAndReadWhereverTheirSpecialBytesStand) {
  const std::string specials[] = {"\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  // For every length up to 24 and every insertion point, each special is placed once. The letters
  // cycle so that a byte written out of place changes the result.
  for (std::size_t n = 0; n <= 24; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const std::string& special : specials) {
        std::string text(n, 'a');
        for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
        text.insert(at, special);
        SCOPED_TRACE(text);
        const std::string written = wire::encode(Value(text));
        // nlohmann's dump is the reference text; ASSERT stops at the first mismatch instead of
        // reporting thousands of them.
        ASSERT_EQ(written, nlohmann::json(text).dump());
        ASSERT_EQ(wire::decode(written), Value(text));
      }
    }
  }
}

// The quick look at how large a value may be (which decides whether its
// answer asks for room) never falls short of its written length, nor does
// the exact count differ from it, whatever its texts need escaped.
TEST(Wire, TheLookAtAValuesSizeNeverFallsShortOfItsWrittenLength) {
  std::string controls;
  // Every byte from 0 to 0x1f, each of which needs an escape when written.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string specials = controls + "\"\\\x7f\xC3\xA9\xF0\x9F\x98\x80/";
  base::Dict keyed;
  keyed.set(Value(controls), Value(specials));
  keyed.set(Value(1), Value(std::string(100, '\x01')));
  // The int64 minimum is written as -max - 1 because the literal 9223372036854775808 does not fit
  // in an int64.
  const Value values[] = {
      Value(controls),
      Value(specials),
      Value(std::string(1000, '\x1f')),
      Value(std::string(1000, '"')),
      base::list({Value(controls), Value(-1.2345678901234567e-300), Value(std::int64_t{-9223372036854775807} - 1)}),
      base::tuple({Value(specials), Value(true), Value()}),
      Value(keyed),
      base::dict({{"nested", base::list({base::dict({{"\n\t", Value(controls)}})})}}),
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.repr().substr(0, 80));
    // `encoded_size` must equal the real length exactly; `encoded_size_at_most` may be larger but
    // never smaller.
    const std::size_t written = wire::encode(v).size();
    EXPECT_EQ(wire::encoded_size(v), written);
    EXPECT_GE(wire::encoded_size_at_most(v), written);
  }
}

TEST(Wire, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  // 100000 nested lists must be refused with a ValueError rather than overflowing the stack; 100
  // levels must still decode, so the depth limit lies between the two.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(wire::decode(deep), base::ValueError);
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(wire::decode(ok));
}

TEST(Wire, RequestsAndAnswers) {
  // Keyword arguments go into a `kwargs` object after `args`, in that order, as the expected line
  // shows.
  const std::string line = wire::encode_request(
      7, "query", {Value(".")}, base::Dict{{Value("keyword"), Value("Q")}});
  EXPECT_EQ(line, "{\"id\":7,\"method\":\"query\",\"args\":[\".\"],\"kwargs\":{\"keyword\":\"Q\"}}");
  const wire::Request r = wire::decode_request(line);
  EXPECT_EQ(r.id, Value(7));
  EXPECT_EQ(r.method, "query");
  EXPECT_EQ(r.kwargs.at(Value("keyword")), Value("Q"));

  // Each line is refused: not an object, no method, a method that is not text, args that are not a
  // list, and an id that is text.
  for (const char* bad : {"[1]", "{\"id\":1}", "{\"method\":3}", "{\"method\":\"q\",\"args\":{}}",
                          "{\"id\":\"x\",\"method\":\"q\"}"}) {
    EXPECT_THROW(wire::decode_request(bad), base::ValueError) << bad;
  }

  // An answer carries its result with its kind: the tuple comes back as a tuple, and `ok` is set.
  const wire::Answer ok = wire::decode_answer(wire::encode_result(Value(3), base::tuple({1})));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.result.is_tuple());
  // An error answer with a null id keeps its kind and message apart.
  const wire::Answer err = wire::decode_answer(wire::encode_error(Value(), "KeyError", "'Q9.x'"));
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.kind, "KeyError");
  EXPECT_EQ(err.message, "'Q9.x'");
}

TEST(Wire, ErrorKindsComeBackAsTheirOwnTypes) {
  try {
    // Known kind names are thrown as their own exception types.
    wire::throw_error("KeyError", "'Q9.x'");
  } catch (const base::KeyError& e) {
    EXPECT_EQ(e.message(), "'Q9.x'");
  }
  EXPECT_THROW(wire::throw_error("ConnectionRefusedError", "m"), base::ConnectionRefusedError);
  EXPECT_THROW(wire::throw_error("NotALiteralError", "m"), base::NotALiteralError);
  try {
    // An unknown kind is thrown as a RuntimeError whose message begins with the kind's name.
    wire::throw_error("FancyError", "boom");
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.message(), "FancyError: boom");
  }
}

}  // namespace

namespace {

// The decoded value as a JSON document (plain values only).
nlohmann::json as_json(const Value& v) {
  // Only the kinds that a plain JSON document can produce are converted; any other kind fails the
  // test and yields null.
  switch (v.kind()) {
    case base::Kind::None: return nullptr;
    case base::Kind::Bool: return v.as_bool();
    case base::Kind::Int: return v.as_int();
    // The general reader keeps unsigned 64-bit integers, and rounds
    // integers beyond them to a double.
    case base::Kind::BigInt: {
      const base::BigInt& b = v.as_big_int();
      // A nonnegative big int of two limbs, low one first, is joined into one unsigned 64-bit
      // value, which nlohmann keeps exact; anything wider is compared as the double nlohmann
      // rounds it to.
      if (!b.negative() && b.limbs().size() == 2) return (std::uint64_t{b.limbs()[1]} << 32) | b.limbs()[0];
      return *b.to_double();
    }
    case base::Kind::Real: return v.as_real();
    case base::Kind::Text: return v.as_text();
    case base::Kind::List: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& x : v.as_list()) a.push_back(as_json(x));
      return a;
    }
    case base::Kind::Dict: {
      nlohmann::json o = nlohmann::json::object();
      // Keys are read as text: a plain JSON object has no other kind of name.
      for (const auto& [k, x] : v.as_dict()) o[k.as_text()] = as_json(x);
      return o;
    }
    default: ADD_FAILURE() << "unexpected kind " << v.type_name(); return nullptr;
  }
}

// Whether a document that the general JSON reader takes is one a message may
// be: finite numbers.
bool fits_a_message(const nlohmann::json& j) {
  // A float must be finite; scalars of other types pass as they are.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  for (const auto& x : j) {
    // Iterating a scalar visits the scalar itself, so the container check keeps the recursion from
    // running forever on a non-float scalar.
    if ((j.is_array() || j.is_object()) && !fits_a_message(x)) return false;
  }
  return true;
}

std::string random_document(std::mt19937& rng, int depth) {
  // `pick(n)` gives a value from 0 to n-1 as the generator's output modulo n.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "-0.5e-3", "1E5", "6.02e+23", "1e999", "-1e999",
                                  "4e-330", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                  "-9223372036854775809", "18446744073709551616", "0.1", "123456789012345678901234"};
  static const char* texts[] = {"\"\"", "\"plain\"", "\"a\\\"b\\\\c\\/d\"", "\"\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u4e2d\"",
                                "\"\\ud83d\\ude00\"", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\"\\u0000\""};
  // One document in four has whitespace added around some of its parts.
  const std::string ws = pick(4) == 0 ? " \n\t\r" : "";
  // Beyond depth 3 only kinds 0 to 4, all scalars, can be chosen, so nesting ends after a few
  // levels.
  const int kind = depth > 3 ? pick(5) : pick(7);
  switch (kind) {
    // Numbers may come with leading whitespace, texts with trailing whitespace, and bare numbers
    // with none.
    case 0: return ws + numbers[pick(std::size(numbers))];
    case 1: return texts[pick(std::size(texts))] + ws;
    case 2: return pick(2) ? "true" : "false";
    case 3: return "null";
    case 4: return numbers[pick(std::size(numbers))];
    case 5: {
      std::string a = "[" + ws;
      // Zero to three elements, joined by commas; zero gives an empty list.
      for (int i = 0, n = pick(4); i < n; ++i) a += (i ? "," : "") + random_document(rng, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int i = 0, n = pick(4); i < n; ++i) {
        // Names differ (a repeated name keeps only its last value).
        const std::string name = texts[pick(std::size(texts))];
        // The closing quote is dropped and the index added before it, so "plain" becomes "plain1"
        // as the second name; names in one object always differ.
        o += (i ? "," : "") + name.substr(0, name.size() - 1) + std::to_string(i) + "\"" + ws + ":" +
             random_document(rng, depth + 1);
      }
      return o + ws + "}";
    }
  }
}

}  // namespace

// Messages are read by the service's own reader: it takes exactly the
// documents the general JSON reader takes (and a message may hold), with the
// same values (integers beyond 64 bits exact where that reader rounds them),
// and refuses the rest with a ValueError, over documents of every form and
// thousands of damaged ones (bytes changed, dropped, cut off).
TEST(Wire, TheReaderTakesWhatAGeneralJsonReaderTakes) {
  // A fixed seed makes the random documents the same on every run.
  std::mt19937 rng(29);
  const std::string noise = "\"\\{}[],:0e-.+u aE\x01\x7f\x80\xBF\xC0\xC3\xE0\xED\xF0\xF4\xF5\xFF";
  int taken = 0, refused = 0;
  // Whatever nlohmann takes and `fits_a_message` allows, decode must take with the same value and
  // write back unchanged. Whatever nlohmann refuses, decode must refuse with a ValueError. Any
  // other exception escapes and fails the test.
  const auto check = [&](const std::string& text) {
    SCOPED_TRACE(text);
    std::optional<nlohmann::json> expected;
    try {
      expected = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::out_of_range&) {  // a number beyond a double
    }
    // A document nlohmann reads but which holds a non-finite number must also be refused.
    if (expected && !fits_a_message(*expected)) expected.reset();
    try {
      const Value got = wire::decode(text);
      ASSERT_TRUE(expected.has_value()) << "taken, but the JSON reader refuses it";
      ASSERT_EQ(as_json(got), *expected);
      ASSERT_EQ(wire::decode(wire::encode(got)), got) << "written and read back";
      ++taken;
    } catch (const base::ValueError& e) {
      ASSERT_FALSE(expected.has_value()) << e.message() << "; refused, but the JSON reader takes it as "
                                         << expected->dump();
      ++refused;
    }
  };
  // Hand-picked edges around surrogates, UTF-8 ranges, number syntax, trailing garbage and a
  // leading byte-order mark.
  const char* edges[] = {
      "\"\\udc00\"", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\ud800\\udbff\"", "\"\\uDBFF\\uDFFF\"",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\xC3\"", "\"\x80\"", "\"\t\"", "\"\x7f\"", "\"\\x\"", "\"\\u12\"",
      "\"\\u12g4\"", "01", "-", "-01", "1.", ".5", "1e", "1e+", "+1", "tru", "nul", "falsey", "[1,]", "{\"a\":1,}",
      "{\"a\" 1}", "{1:2}", "1 2", "[] x", " ", "\xEF\xBB\xBF" "1", "\xEF\xBB" "1", "1\xEF\xBB\xBF", 
      "-0", "-0.0", "0e0", "1E-7", "4e-330", "2.2250738585072011e-308", "1.7976931348623157e308", "1.8e308",
  };
  for (const char* text : edges) check(text);
  // 3000 documents with 12 variants each: the intact document, then eleven with one change each, a
  // byte swapped for one from `noise`, a byte dropped, or the text cut off at a random place.
  for (int d = 0; d < 3000; ++d) {
    const std::string doc = random_document(rng, 0);
    for (int m = 0; m < 12; ++m) {
      std::string text = doc;
      if (m > 0 && !text.empty()) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = noise[rng() % noise.size()]; break;
          case 1: text.erase(at, 1); break;
          default: text.resize(at); break;
        }
      }
      // Texts holding the tag name are skipped: the service reads them as tagged kinds, which the
      // plain comparison cannot model.
      if (text.find("$t") == std::string::npos) check(text);
    }
  }
  // Both counts must be large, so that the comparison covers accepted and refused input alike.
  EXPECT_GT(taken, 1000);
  EXPECT_GT(refused, 1000);
  // Where the reader stopped is named.
  test_support::expect_error<base::ValueError>([] { wire::decode("[1,2}"); },
                                               "malformed message at byte 4: expected ',' or ']'");
  // Offset 1 is the first byte after the opening quote, where the bad sequence begins.
  test_support::expect_error<base::ValueError>([] { wire::decode("\"\xED\xA0\x80\""); },
                                               "malformed message at byte 1: ill-formed UTF-8 in a text");
  EXPECT_EQ(wire::decode("\xEF\xBB\xBF[1]").repr(), "[1]") << "a byte order mark at the start is skipped";
}

namespace {

// An int beyond 64 bits travels as decimal text: in requests and answers it
// is bounded by the digit limit (refused alone, before any costly work); a
// stored document carries any. Messages still read the tagged form.
TEST(Wire, IntDigitsAreBoundedInMessagesAndNotInStoredDocuments) {
  // Holds the digit limit at its default, 4300 digits per the messages below, for this test and
  // restores it afterwards.
  const base::IntMaxStrDigitsScope scope(base::kDefaultIntMaxStrDigits);
  auto tagged = [](const std::string& digits) { return "{\"$t\":\"int\",\"v\":[\"" + digits + "\"]}"; };
  auto request = [&](const std::string& digits) {
    return "{\"id\":3,\"method\":\"update\",\"args\":[\"a\"," + tagged(digits) + "]}";
  };
  // A minus sign and 4300 digits: the sign is not counted, so this is exactly at the limit.
  const std::string at_limit = "-" + std::string(4300, '9');
  const std::string beyond(4301, '9');
  const std::string reading = "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 "
                              "digits; use sys.set_int_max_str_digits() to increase the limit";
  const std::string writing = "Exceeds the limit (4300 digits) for integer string conversion; use "
                              "sys.set_int_max_str_digits() to increase the limit";

  const wire::Request ok = wire::decode_request(request(at_limit));
  ASSERT_TRUE(ok.args.at(1).is_big_int());
  // In a message, a big int within the limit is written as a plain JSON integer, not in the tagged
  // form.
  EXPECT_EQ(wire::encode_request(3, "update", ok.args, {}),
            "{\"id\":3,\"method\":\"update\",\"args\":[\"a\"," + at_limit + "]}");
  EXPECT_EQ(wire::encode_result(Value(1), ok.args.at(1)), "{\"id\":1,\"result\":" + at_limit + "}");

  // One digit over the limit is refused when reading a request and when reading an answer, with
  // Python's wording.
  test_support::expect_error<base::ValueError>([&] { wire::decode_request(request(beyond)); }, reading);
  test_support::expect_error<base::ValueError>(
      [&] { wire::decode_answer("{\"id\":1,\"result\":[" + tagged(beyond) + "]}"); }, reading);
  // Leading zeros count, as Python counts them.
  test_support::expect_error<base::ValueError>([&] { wire::decode_request(request("0" + at_limit.substr(1))); },
                                               reading);

  // Plain decode, as used for stored documents, has no digit limit, and encoding keeps the tagged
  // form.
  const Value big = wire::decode(tagged(beyond));  // a stored document
  ASSERT_TRUE(big.is_big_int());
  EXPECT_EQ(wire::encode(big), tagged(beyond));
  // Sending that value in a request or a result is refused with the writing variant of the
  // message.
  test_support::expect_error<base::ValueError>(
      [&] { wire::encode_request(4, "update", base::List{Value("a"), big}, {}); }, writing);
  test_support::expect_error<base::ValueError>([&] { wire::encode_result(Value(4), base::list({big})); }, writing);

  // A million digits are refused at once (reading them as a number would
  // take a minute).
  const auto start = std::chrono::steady_clock::now();
  // A million digits must be refused from their count alone, well within five seconds.
  test_support::expect_error_containing<base::ValueError>(
      [&] { wire::decode_request(request(std::string(1'000'000, '7'))); }, "value has 1000000 digits");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

}  // namespace

namespace {

// Plain JSON integers of any size within the digit limit are read and
// written exactly, as Python's json reads and writes them; beyond the limit
// the refusal is Python's.
TEST(Wire, PlainIntegersOfAnySizeTravelExactly) {
  const base::IntMaxStrDigitsScope scope(base::kDefaultIntMaxStrDigits);
  // 4300 digits is at the limit; `beyond` has 4301.
  const std::string at_limit = "1" + std::string(4299, '7');
  const std::string beyond = "1" + std::string(4300, '7');
  const struct {
    std::string digits;
    const char* error;  // nullptr: read and written back as it came
  } cases[] = {
      {"18446744073709551617", nullptr},
      {"123456789012345678901234567890", nullptr},
      {"-9223372036854775809", nullptr},
      {"9223372036854775808", nullptr},
      {"-9223372036854775808", nullptr},
      {at_limit, nullptr},
      {"-" + at_limit, nullptr},
      {beyond, "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
               "sys.set_int_max_str_digits() to increase the limit"},
      {"-" + beyond, "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
                     "sys.set_int_max_str_digits() to increase the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits.substr(0, 40));
    const std::string request = "{\"id\":7,\"method\":\"update\",\"args\":[\"k\"," + c.digits + "],\"kwargs\":{}}";
    const std::string answer = "{\"id\":7,\"result\":[" + c.digits + "]}";
    if (c.error) {
      test_support::expect_error<base::ValueError>([&] { wire::decode_request(request); }, c.error);
      test_support::expect_error<base::ValueError>([&] { wire::decode_answer(answer); }, c.error);
      // Even when the request is refused, its id can still be found, so the error answer can name
      // the request.
      EXPECT_EQ(wire::request_id(request).repr(), "7");
      continue;
    }
    // Values past the int64 range come back as big ints and those within it as ints; either way
    // the digits must survive reading and writing exactly.
    const Value v = wire::decode_request(request).args.at(1);
    EXPECT_TRUE(v.is_int() || v.is_big_int());
    EXPECT_EQ(v.repr(), c.digits);
    EXPECT_EQ(wire::encode_request(7, "update", base::List{Value("k"), v}, {}),
              "{\"id\":7,\"method\":\"update\",\"args\":[\"k\"," + c.digits + "]}");
    EXPECT_EQ(wire::encode_result(Value(7), base::list({v})), answer);
    EXPECT_EQ(wire::decode_answer(answer).result.repr(), "[" + c.digits + "]");
  }
}

// An error answer names its request whenever the id can be found, and quotes
// no more than a head of a huge input.
TEST(Wire, ErrorAnswersCarryTheIdAndOnlyAHeadOfTheInput) {
  const struct {
    std::string line;
    const char* id;
  } cases[] = {
      {R"({"id": 12, "method": "update", "args": ["k", 1e999]})", "12"},
      {R"({"method": "update", "args": ["k", 1e999], "id": 13})", "13"},
      {R"({"method": "update", "args": [{"$t": "frob", "v": "]}"}], "id": -14})", "-14"},
      {R"({"id": 123456789012345678901234567890, "method": 5})", "123456789012345678901234567890"},
      {R"({"id": 15, "method": "update", "args": ["k", )", "15"},  // cut off after the id
      {R"({"args": ["k", 1e999 "id": 16})", "None"},              // the syntax breaks before it
      {R"({"x": {"id": 17}, "method": 5})", "None"},              // not the request's own
      {R"({"id": "18", "method": 5})", "None"},                   // not an int
      {R"([{"id": 19}])", "None"},
      {"", "None"},
  };
  // Each line is refused by decode_request, yet request_id finds the id only when it is the outer
  // object's own key and an int that the scan reaches before the syntax breaks; otherwise it gives
  // None.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THROW(wire::decode_request(c.line), base::ValueError);
    EXPECT_EQ(wire::request_id(c.line).repr(), c.id);
  }

  // 1, then ten million zeros, then ".5": 10000003 bytes, too large for a double.
  const std::string huge = "1" + std::string(10'000'000, '0') + ".5";
  try {
    wire::decode_request("{\"id\":1,\"method\":\"update\",\"args\":[\"k\"," + huge + "]}");
    ADD_FAILURE() << "decoded";
  } catch (const base::ValueError& e) {
    // The message quotes the first 200 bytes (1 followed by 199 zeros), then the full length.
    EXPECT_EQ(e.message(), "non-finite number in message: 1" + std::string(199, '0') + "... (10000003 bytes in all)");
  }
  // Whatever an error quotes, its answer keeps a head of it.
  const std::string answer = wire::encode_error(Value(3), "KeyError", "'" + std::string(10'000'000, 'k') + "'");
  EXPECT_EQ(answer, "{\"id\":3,\"error\":{\"kind\":\"KeyError\",\"message\":\"'" + std::string(4095, 'k') +
                        "... (10000002 bytes in all)\"}}");
}

}  // namespace
