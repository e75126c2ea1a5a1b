// The server's form of stored values: read as a client reads them (the same
// values, the same errors), kept as text where that is what costs least,
// measured without being written.
#include "platform/razud/stored.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "platform/razud/wire.hpp"

namespace {

using base::Kind;
using base::Value;
namespace wire = platform::razud::wire;

struct Outcome {
  std::string value;  // the repr, when read
  std::string error;  // "Kind: message", when refused
};

template <class Read>
Outcome outcome(Read read) {
  try {
    return {read().repr(), {}};
  } catch (const base::Error& e) {
    return {{}, std::string(e.kind()) + ": " + e.message()};
  }
}

// Documents of every kind, well formed or not.
std::vector<std::string> documents() {
  const std::string deep_list = std::string(300, '[') + std::string(300, ']');
  return {
      R"({"a":[1,2.5,"x",null,true,[],[[]],{"k":[1]}],"b":{"c":{"d":[0, 0 ,0]}}})",
      R"([1,2,3])",
      R"({"t":{"$t":"tuple","v":[1,[2],{"$t":"tuple","v":[]}]}})",
      R"({"t":{"v":[1,2],"$t":"tuple"}})",
      R"({"t":[{"$t":"tuple","v":[1],"v":[2]}]})",
      R"({"s":[{"$t":"set","v":[1,1,"a",{"$t":"tuple","v":[2]}]},{"$t":"frozenset","v":[3]}]})",
      R"({"s":[{"$t":"set","v":[[1]]}]})",
      R"({"s":[{"$t":"set","v":[{"$t":"set","v":[]}]}]})",
      R"({"c":[{"$t":"complex","v":[1,2.5]}]})",
      R"({"c":[{"$t":"complex","v":[1]}]})",
      R"({"b":[{"$t":"bytes","v":["00ff"]}],"e":[{"$t":"ellipsis","v":[]}]})",
      R"({"b":[{"$t":"bytes","v":["0F"]}]})",
      R"({"i":[{"$t":"int","v":["-123456789012345678901234567890"]},{"$t":"int","v":["7"]}]})",
      R"({"i":[{"$t":"int","v":["12x"]}]})",
      R"({"d":{"$t":"dict","v":[[1,"a"],["b",[1]]]}})",
      R"({"d":{"$t":"dict","v":[["$t",1],["a",[2]],["m",{"$t":"dict","v":[[2,3]]}]]}})",
      R"({"d":[{"$t":"dict","v":[[[1],2]]}]})",
      R"({"d":[{"$t":"dict","v":[[1,2,3]]}]})",
      R"({"a":[{"$t":"array","dtype":"real","shape":[2,2],"v":[1,2.5,3,4]}]})",
      R"({"a":[{"$t":"array","dtype":"int","shape":[3],"v":[1,2,-3]}]})",
      R"({"a":[{"$t":"array","dtype":"complex","shape":[1],"v":[1,2]}]})",
      R"({"a":[{"$t":"array","dtype":"real","shape":[3],"v":[1,2]}]})",
      R"({"a":[{"$t":"array","dtype":"int","shape":[2],"v":[1,2.0]}]})",
      R"({"a":[{"$t":"array","dtype":"int","shape":[1],"v":[123456789012345678901234567890]}]})",
      R"({"a":[{"$t":"array","dtype":"real","shape":[1],"v":[true]}]})",
      R"({"a":[{"$t":"array","dtype":"real","shape":[4294967296,4294967296],"v":[]}]})",
      R"({"a":[{"$t":"array","dtype":"real","shape":[-1],"v":[]}]})",
      R"({"a":[{"$t":"array","dtype":"text","shape":[0],"v":[]}]})",
      R"({"a":[{"$t":"array","shape":[0],"v":[]}]})",
      R"({"u":[{"$t":"unknown","v":[]}],"w":[{"$t":3,"v":[]}]})",
      R"({"n":[123456789012345678901234567890,-9223372036854775809,1e-05,1E5]})",
      R"({"n":[1e400]})",
      R"({"n":[01]})",
      R"({"n":[-]})",
      "{\"x\":[\"caf\xc3\xa9\",\"\\u00e9\\ud83d\\ude00\"]}",
      "{\"x\":[\"\xff\"]}",
      "{\"x\":[\"\\ud800\"]}",
      "{\"x\":[\"a\x01\"]}",
      R"({"x":[1,2)",
      R"({"x":[1 2]})",
      "{\"x\":" + deep_list + "}",
      R"({"$t":"tuple","v":[[1],{"a":[2]}]})",
  };
}

// Documents that the server reads in its form: each reads back as the
// client's reader reads it, or fails with the same error at the same byte.
TEST(Stored, EveryDocumentReadsAsTheClientReadsIt) {
  for (const auto& text : documents()) {
    SCOPED_TRACE(text);
    const Outcome client = outcome([&] { return wire::decode(text); });
    const Outcome server = outcome([&] { return wire::materialize(wire::decode_stored(text)); });
    EXPECT_EQ(server.value, client.value);
    EXPECT_EQ(server.error, client.error);
  }
}

// An answer whose result a client reads in the server's form (a task's
// start tree) reads as the answer read whole, or fails with its error; its
// mappings are Dicts and its other containers the text that came.
TEST(Stored, AnAnswerReadInTheServersFormReadsAsTheAnswerReadWhole) {
  const auto read = [](const std::string& line, wire::ResultForm form) {
    wire::Answer a = wire::decode_answer(line, form);
    return wire::materialize(a.ok ? a.result : Value(a.kind + ": " + a.message));
  };
  std::vector<std::string> lines;
  for (const auto& text : documents()) lines.push_back(R"({"id":1,"result":)" + text + "}");
  lines.push_back(R"({"result":{"a":[1]},"id":2})");
  lines.push_back(R"({"id":3,"error":{"kind":"KeyError","message":"'Q9.x'"}})");
  lines.push_back(R"({"id":4})");
  lines.push_back(R"({"$t":"tuple","v":[1]})");
  lines.push_back(R"([1])");
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const Outcome whole = outcome([&] { return read(line, wire::ResultForm::Whole); });
    const Outcome stored = outcome([&] { return read(line, wire::ResultForm::Stored); });
    EXPECT_EQ(stored.value, whole.value);
    EXPECT_EQ(stored.error, whole.error);
  }
  const wire::Answer a =
      wire::decode_answer(R"({"id":1,"result":{"tree":{"Q0":{"couplers":["C0"]},"big":[0, 0]},"tid":7}})",
                          wire::ResultForm::Stored);
  const Value& tree = *a.result.as_dict().find_text("tree");
  EXPECT_TRUE(tree.as_dict().find_text("Q0")->is_dict());
  EXPECT_EQ(wire::encoded_of(*tree.as_dict().find_text("Q0")->as_dict().find_text("couplers"))->text(), R"(["C0"])");
  EXPECT_EQ(wire::encoded_of(*tree.as_dict().find_text("big"))->text(), "[0, 0]");
  EXPECT_EQ(*a.result.as_dict().find_text("tid"), Value(7));
}

// A tree as a client holds it: the values kept as text are read whole, the
// smallest first, each up to a length and all up to a total; the rest stay
// text, and the tree reads whole as it came, whichever were read.
TEST(Stored, ATreeAsAClientHoldsItReadsItsSmallValuesTheSmallestFirst) {
  const std::string text = R"({"a":[1,2],"b":{"c":[1,2,3],"d":[)" + std::string(2000, ' ') +
                           R"(0]},"e":{"$t":"dict","v":[[1,2]]},"f":[3],"g":5})";
  const Value whole = wire::decode(text);
  const struct {
    std::size_t each;
    std::size_t all;
    std::vector<std::string> kept;  // the keys still held as text
  } cases[] = {
      {wire::kOpenEach, wire::kOpenAll, {}},
      {1000, wire::kOpenAll, {"b.d"}},
      // [3] and [1,2] (8 bytes) fit in 10; [1,2,3] would not, nor what is larger.
      {wire::kOpenEach, 10, {"b.c", "b.d", "e"}},
      {wire::kOpenEach, 0, {"a", "b.c", "b.d", "e", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.each) + " each, " + std::to_string(c.all) + " in all");
    const Value tree = wire::opened_small(wire::decode_stored(text), c.each, c.all);
    std::vector<std::string> kept;
    for (const char* key : {"a", "b.c", "b.d", "e", "f", "g"}) {
      if (wire::encoded_of(base::dotted::at(tree.as_dict(), key))) kept.push_back(key);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(wire::materialize(tree), whole);
  }
}

// Mappings are walkable Dicts (a tagged one too, when its keys are texts);
// every other container is kept as its text, of the kind it reads as.
TEST(Stored, MappingsAreMadeAndOtherContainersKeptAsText) {
  const Value v = wire::decode_stored(
      R"({"a":{"b":[1, 2]},"t":{"$t":"tuple","v":[1]},"f":{"$t":"frozenset","v":[1]},)"
      R"("d":{"$t":"dict","v":[[1,2]]},"m":{"$t":"dict","v":[["$t",[3]]]},"n":12345678901234567890123,"s":"x"})");
  const base::Dict& d = v.as_dict();
  const auto kind = [&](const char* k) { return wire::stored_kind(*d.find_text(k)); };
  EXPECT_TRUE(d.find_text("a")->is_dict());
  EXPECT_EQ(wire::stored_kind(*d.find_text("a")->as_dict().find_text("b")), Kind::List);
  EXPECT_EQ(wire::encoded_of(*d.find_text("a")->as_dict().find_text("b"))->text(), "[1, 2]");
  EXPECT_EQ(kind("t"), Kind::Tuple);
  EXPECT_EQ(d.find_text("f")->type_name(), "frozenset");
  EXPECT_NE(wire::encoded_of(*d.find_text("d")), nullptr);
  EXPECT_TRUE(d.find_text("m")->is_dict());
  EXPECT_EQ(wire::stored_kind(*d.find_text("m")->as_dict().find_text("$t")), Kind::List);
  EXPECT_TRUE(d.find_text("n")->is_big_int());
  EXPECT_TRUE(d.find_text("s")->is_text());
}

// A request keeps its ints as messages carry them (plain, whatever form
// they came in), under the digit limit of messages.
TEST(Stored, RequestsCarryIntsAsMessagesWriteThem) {
  const auto answer_of = [](const std::string& value) {
    const wire::Request r = wire::decode_request(R"({"id":1,"method":"update","args":["k",)" + value + "]}");
    return wire::encode_result(Value(1), r.args.at(1));
  };
  EXPECT_EQ(answer_of(R"([{"$t":"int","v":["1234567890123456789012"]},[{"$t":"int","v":["-5"]}]])"),
            R"({"id":1,"result":[1234567890123456789012,[-5]]})");
  EXPECT_EQ(answer_of(R"({"$t":"int","v":["1234567890123456789012"]})"), R"({"id":1,"result":1234567890123456789012})");
  EXPECT_EQ(answer_of(R"([{"$t":"tuple","v":[1]}, 2])"), R"({"id":1,"result":[{"$t":"tuple","v":[1]}, 2]})");
  const std::string digits(base::int_max_str_digits() + 1, '7');
  for (const std::string& value : {"[" + digits + "]", R"([{"$t":"int","v":[")" + digits + "\"]}]"}) {
    SCOPED_TRACE(value.substr(0, 20));
    try {
      answer_of(value);
      ADD_FAILURE() << "read";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.message()).substr(0, 26), "Exceeds the limit (4300 di");
    }
  }
}

// encoded_size is the length of what encode writes, for every kind.
TEST(Stored, TheEncodedSizeIsTheLengthOfTheEncoding) {
  base::Set set{Value(1), Value("a")};
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(-1234567),
      Value(1e-05),
      Value(20000000.0),
      Value(0.1),
      Value("plain"),
      Value("quote\" slash\\ nl\n tab\t ctrl\x01 del\x7f caf\xc3\xa9"),
      base::list({1, 2.5, "x", base::list({})}),
      base::tuple({1, base::tuple({})}),
      Value(set),
      Value(base::Set::frozen_of({Value(2)})),
      Value(std::complex<double>(1, -2)),
      Value(base::Bytes{"\x00\xff"}),
      Value(base::kEllipsis),
      base::BigInt::from_digits("123456789012345678901234567890", 10, true),
      Value(base::Array::real({1.5, 2}, {2})),
      base::dict({{"a", 1}, {"b", base::dict({{"c", base::list({1})}})}}),
      base::dict({{"$t", 1}, {"a", base::dict({{"$t", base::dict({})}})}}),
      base::dict({{1, "a"}, {"b", 2}}),
      Value(base::Dict{}),
      wire::decode_stored(R"({"x":[1, {"$t":"tuple","v":[]}],"y":{"$t":"dict","v":[[1,2]]}})"),
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v.repr());
    EXPECT_EQ(wire::encoded_size(v), wire::encode(v).size());
  }
}

// The nesting of a value is what the reader counts of its encoding: put
// inside as many lists as make up the reader's limit, it reads; inside one
// more, it is refused. Texts hold brackets, quotes and escapes that do not
// count; kept texts (Encoded) count as the values they stand for.
TEST(Stored, TheNestingIsWhatTheReaderCounts) {
  const std::vector<Value> cases = {
      Value(1),
      Value("[[{\"]]\\\\"),
      base::list({}),
      base::list({1, base::list({"]", base::list({})}), "[["}),
      base::tuple({base::tuple({})}),
      Value(base::Set::frozen_of({Value(2)})),
      Value(std::complex<double>(1, -2)),
      base::BigInt::from_digits("123456789012345678901234567890", 10, false),
      Value(base::Array::real({1.5, 2}, {2})),
      base::dict({{"a", base::dict({{"b", base::list({1})}})}}),
      base::dict({{"$t", 1}, {"a", base::dict({{"$t", base::list({})}})}}),
      base::dict({{base::tuple({1}), "a"}}),
      wire::decode_stored(R"({"x":[1,{"$t":"tuple","v":[["\"[[[\\\"]]]"]]}],"y":"{{{"})"),
      wire::decode_stored(R"([["\\\"]]]", {"k": [[]]}]])"),
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v.repr());
    const std::size_t n = wire::nesting(v);
    ASSERT_LE(n, wire::kMaxNesting);
    const std::string text = wire::encode(v);
    const auto wrapped = [&](std::size_t levels) {
      return std::string(levels, '[') + text + std::string(levels, ']');
    };
    EXPECT_NO_THROW(wire::decode(wrapped(wire::kMaxNesting - n)));
    EXPECT_THROW(wire::decode(wrapped(wire::kMaxNesting - n + 1)), base::ValueError);
  }
}

// A tree may hold millions of small mappings: each is held in room for its
// entries alone, not the room that growing one entry at a time leaves.
TEST(Stored, SmallMappingsTakeRoomForTheirEntriesAlone) {
  const Value v = wire::decode_stored(R"({"a":{"x":0,"y":0,"z":0},"b":{"x":0,"y":0,"z":0,"w":0,"v":0}})");
  for (const char* key : {"a", "b"}) {
    const base::Dict& d = v.as_dict().find_text(key)->as_dict();
    EXPECT_EQ(d.entries().capacity(), d.size()) << key;
  }
  EXPECT_EQ(wire::encode(v), R"({"a":{"x":0,"y":0,"z":0},"b":{"x":0,"y":0,"z":0,"w":0,"v":0}})");
}

// An Encoded list or tuple opens one level into items of the server's form.
TEST(Stored, ListsAndTuplesOpenOneLevel) {
  const Value list = wire::opened(wire::decode_stored(R"([["a",[1,2]],{"$t":"tuple","v":["b",3]}])"));
  ASSERT_TRUE(list.is_list());
  ASSERT_EQ(list.as_list().size(), 2u);
  EXPECT_EQ(wire::stored_kind(list.as_list()[0]), Kind::List);
  const Value pair = wire::opened(list.as_list()[1]);
  ASSERT_TRUE(pair.is_tuple());
  EXPECT_EQ(pair.as_tuple()[0], Value("b"));
  EXPECT_EQ(pair.as_tuple()[1], Value(3));
  EXPECT_EQ(wire::opened(Value(5)), Value(5));
  // A tuple whose member "v" is spelled with escapes opens all the same.
  const Value escaped = wire::opened(wire::decode_stored(R"({"$t":"tuple","\u0076":["b",[1, 2]]})"));
  ASSERT_TRUE(escaped.is_tuple());
  ASSERT_EQ(escaped.as_tuple().size(), 2u);
  EXPECT_EQ(escaped.as_tuple()[0], Value("b"));
  EXPECT_EQ(wire::stored_kind(escaped.as_tuple()[1]), Kind::List);
  EXPECT_EQ(wire::encode(escaped.as_tuple()[1]), "[1,2]");
}

}  // namespace

// A text of a megabyte or more that the server keeps becomes its wire text,
// at any depth of mappings, and reads back as it was written; shorter texts
// and other values stay as they are. An answer line made of a value not kept
// elsewhere is the value's own text, with the answer's head and end.
TEST(Stored, LargeTextsAreKeptAsTheirWireText) {
  using platform::razud::wire::kKeptTextFrom;
  const std::string large(kKeptTextFrom, 'a');
  const std::string quoted = std::string(kKeptTextFrom - 1, 'b') + "\"\n";
  base::Dict inner;
  inner.set(Value("q"), Value(quoted));
  inner.set(Value("s"), Value("short"));
  base::Dict d;
  d.set(Value("big"), Value(large));
  d.set(Value("inner"), Value(inner));
  d.set(Value("n"), Value(1));
  const Value kept = platform::razud::wire::kept(Value(d));
  EXPECT_EQ(platform::razud::wire::stored_kind(kept["big"]), Kind::Text);
  EXPECT_NE(platform::razud::wire::encoded_of(kept["big"]), nullptr);
  EXPECT_NE(platform::razud::wire::encoded_of(kept["inner"]["q"]), nullptr);
  EXPECT_EQ(kept["inner"]["s"], Value("short"));
  EXPECT_EQ(kept["n"], Value(1));
  EXPECT_EQ(platform::razud::wire::materialize(kept), Value(d));
  EXPECT_EQ(platform::razud::wire::encode(kept), platform::razud::wire::encode(Value(d)));
  EXPECT_EQ(platform::razud::wire::kept(Value(std::string(kKeptTextFrom - 1, 'c'))),
            Value(std::string(kKeptTextFrom - 1, 'c')));
  Value alone = platform::razud::wire::kept(Value(large));
  EXPECT_EQ(platform::razud::wire::encode_result(Value(7), std::move(alone)),
            "{\"id\":7,\"result\":\"" + large + "\"}");
}
