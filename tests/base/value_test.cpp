// Value: Python's equality, hashing and truthiness (checked against Debian's
// python3), the insertion-ordered Dict and Set, arrays and typed access.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "python_oracle.hpp"

using base::dict;
using base::list;
using base::tuple;
using base::Value;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
// kMax is one below 2^63, so it differs from the double 2^63, while kMin equals -2^63 exactly.
const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Value cx(double re, double im) { return Value(std::complex<double>(re, im)); }
Value set_of(std::initializer_list<Value> items) { return Value(base::Set(items)); }

// Runs fn and returns the message of the E it throws, "wrong kind: " plus what() for any other
// std::exception, or "no error" when nothing is thrown, so a test compares all three outcomes with
// one EXPECT_EQ; E is caught first, so it wins over the std::exception handler.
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

// True when hash() returns; a TypeError gives false, and any other exception passes out to the
// test.
bool hashable(const Value& v) {
  try {
    v.hash();
    return true;
  } catch (const base::TypeError&) {
    return false;
  }
}

// A handle that overrides only type_name and equals, comparing ids; HandlesHashLikeTheirEquality
// relies on the base class's hash and repr for it.
struct Blob : base::Object {
  explicit Blob(int id) : id(id) {}
  std::string type_name() const override { return "Blob"; }
  bool equals(const base::Object& other) const override {
    auto* b = dynamic_cast<const Blob*>(&other);
    return b && b->id == id;
  }
  int id;
};

}  // namespace

// Python decides every pair, so the table states no expected answers; the pairs mix kinds, large
// ints against nearby doubles, signed zeros, NaN and container order.
TEST(ValueEquality, AgreesWithPython) {
  // 2^53 + 1 is not a double, so converting it to double would make it equal 2^53; Python compares
  // exactly and says they differ. true + 1 is C++ arithmetic and enters as the int 2.
  const std::vector<std::pair<Value, Value>> pairs = {
      {1, 1.0},  {1, true},  {1.0, true},  {0, false},  {0.0, -0.0},  {0, -0.0},  {2, true},
      {Value(), Value()},  {Value(), false},  {Value(), 0},  {"1", 1},  {"a", "a"},  {"a", "A"},
      {Value(std::int64_t{9007199254740993}), 9007199254740992.0},
      {Value(std::int64_t{9007199254740992}), 9007199254740992.0},
      {kMax, 9223372036854775808.0},  {kMin, -9223372036854775808.0},  {kMax, kMax},
      {kNan, kNan},  {1.5, 1.5},  {cx(1, 0), 1},  {cx(1, 0), true},  {cx(1, 0), 1.0},
      {cx(1, 1), 1},  {cx(0, 0), false},  {cx(kNan, 0), kNan},  {cx(1, 2), cx(1, 2)},
      {list({1}), tuple({1})},  {list({1, 2}), list({1.0, true + 1})},  {list({}), list({})},
      {tuple({}), tuple({})},  {tuple({1, list({2})}), tuple({1.0, list({2.0})})},
      {list({1, 2}), list({2, 1})},  {list({kNan}), list({kNan})},
      {dict({{"a", 1}, {"b", 2}}), dict({{"b", 2}, {"a", 1}})},  {dict({{"a", 1}}), dict({{"a", 1.0}})},
      {dict({{1, "x"}}), dict({{1.0, "x"}})},  {dict({{"a", 1}}), dict({{"a", 1}, {"b", 2}})},
      {dict({}), list({})},  {dict({{"a", list({1})}}), dict({{"a", list({1, 2})}})},
      {set_of({1, 2}), set_of({2, 1.0})},  {set_of({}), set_of({})},  {set_of({1}), list({1})},
      {set_of({tuple({1, 2})}), set_of({tuple({1.0, 2})})},  {"", list({})},
  };
  nlohmann::json request = nlohmann::json::array();
  // Each pair becomes "(a) == (b)"; the parentheses keep each built expression whole inside the
  // comparison.
  for (const auto& [a, b] : pairs) request.push_back(oracle::concat({"(", oracle::py_expr(a), ") == (", oracle::py_expr(b), ")"}));
  const auto answer = oracle::run(R"(
import sys, json
json.dump([eval(e) for e in json.load(open(sys.argv[1]))], sys.stdout)
)",
                                  request);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    SCOPED_TRACE(base::repr(a) + " == " + base::repr(b));
    // Equality must hold in both orders and != must be its exact negation.
    EXPECT_EQ(a == b, answer[i].get<bool>());
    EXPECT_EQ(b == a, answer[i].get<bool>());
    EXPECT_EQ(a != b, !answer[i].get<bool>());
    // Equal hashable values hash alike.
    if (a == b && hashable(a)) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

// Truthiness against Python's bool(), including -0.0, NaN, a complex zero with negative imaginary
// part, the text "0" and containers holding only falsy items.
TEST(ValueTruthiness, AgreesWithPython) {
  const std::vector<Value> values = {
      Value(), true, false, 0, 1, -1, 0.0, -0.0, kNan, 1e-300, cx(0, 0), cx(0, -0.0), cx(0, 1),
      "", " ", "0", list({}), list({Value()}), tuple({}), tuple({false}), dict({}),
      dict({{"a", 0}}), set_of({}), set_of({0}),
  };
  nlohmann::json request = nlohmann::json::array();
  for (const auto& v : values) request.push_back(oracle::concat({"bool(", oracle::py_expr(v), ")"}));
  const auto answer = oracle::run(R"(
import sys, json
json.dump([eval(e) for e in json.load(open(sys.argv[1]))], sys.stdout)
)",
                                  request);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].truthy(), answer[i].get<bool>()) << base::repr(values[i]);
  }
}

// Keys equal across kinds share one entry: 1, true and 1+0j all find the entry stored under 1.0,
// and a tuple of 1.0 and 2 finds (1, 2).
TEST(ValueHash, LookupFollowsEquality) {
  base::Dict d;
  d.set(1.0, "one");
  d.set(tuple({1, 2}), "pair");
  d.set("Q1", "text");
  ASSERT_NE(d.find(1), nullptr);
  EXPECT_EQ(d.at(1).as_text(), "one");
  EXPECT_EQ(d.at(true).as_text(), "one");
  EXPECT_EQ(d.at(cx(1, 0)).as_text(), "one");
  EXPECT_EQ(d.at(tuple({1.0, true + 1})).as_text(), "pair");
  EXPECT_EQ(d.find(tuple({2, 1})), nullptr);
  EXPECT_EQ(d.find("q1"), nullptr);
  // The stored key keeps its kind; a replacement keeps it too.
  d.set(1, "uno");
  EXPECT_EQ(base::repr(Value(d)), "{1.0: 'uno', (1, 2): 'pair', 'Q1': 'text'}");
}

// The message names the first unhashable kind met, even inside a tuple, and Dict and Set inserts
// and lookups raise it too.
TEST(ValueHash, UnhashableKindsAreTypeErrors) {
  EXPECT_EQ(message_of<base::TypeError>([] { list({1}).hash(); }), "unhashable type: 'list'");
  EXPECT_EQ(message_of<base::TypeError>([] { dict({}).hash(); }), "unhashable type: 'dict'");
  EXPECT_EQ(message_of<base::TypeError>([] { set_of({}).hash(); }), "unhashable type: 'set'");
  EXPECT_EQ(message_of<base::TypeError>([] { tuple({1, dict({})}).hash(); }), "unhashable type: 'dict'");
  EXPECT_EQ(message_of<base::TypeError>([] { base::Dict d; d.set(list({}), 1); }), "unhashable type: 'list'");
  EXPECT_EQ(message_of<base::TypeError>([] { base::Dict().find(list({})); }), "unhashable type: 'list'");
  EXPECT_EQ(message_of<base::TypeError>([] { base::Set s; s.add(set_of({})); }), "unhashable type: 'set'");
}

TEST(ValueHash, HandlesHashLikeTheirEquality) {
  // Two Blobs with the same id are different objects that compare equal, so their hashes must
  // match and either finds the other's dict entry.
  const Value a(std::make_shared<Blob>(1)), b(std::make_shared<Blob>(1)), c(std::make_shared<Blob>(2));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.hash(), b.hash());
  base::Dict d;
  d.set(a, "first");
  EXPECT_EQ(d.at(b).as_text(), "first");
  // Without a repr override, the handle prints as <Blob object>.
  EXPECT_EQ(a.repr(), "<Blob object>");
  EXPECT_EQ(a.type_name(), "Blob");
}

TEST(DictOrder, InsertionOrderReplacementAndErase) {
  base::Dict d{{"b", 1}, {"a", 2}, {"c", 3}};
  // Setting an existing key keeps its place in the order.
  d.set("a", 20);
  d["d"] = 4;
  EXPECT_EQ(base::repr(Value(d)), "{'b': 1, 'a': 20, 'c': 3, 'd': 4}");
  EXPECT_TRUE(d.erase("b"));
  EXPECT_FALSE(d.erase("b"));
  // After an erase, the same key goes to the end.
  d.set("b", 5);
  EXPECT_EQ(base::repr(Value(d)), "{'a': 20, 'c': 3, 'd': 4, 'b': 5}");
  // operator[] on a missing key inserts None, leaving five keys: a, c, d, b and new.
  EXPECT_TRUE(d["new"].is_none());
  EXPECT_EQ(d.size(), 5u);
  // A KeyError's message is the key's repr: quoted for text, bare for 7.
  EXPECT_EQ(message_of<base::KeyError>([&] { d.at("missing"); }), "'missing'");
  EXPECT_EQ(message_of<base::KeyError>([&] { d.at(7); }), "7");
  const Value v(d);
  EXPECT_EQ(v["a"].as_int(), 20);
  // On a const Value, get returns nullptr for a missing key while operator[] throws KeyError.
  EXPECT_EQ(v.get("zz"), nullptr);
  EXPECT_EQ(message_of<base::KeyError>([&] { (void)v["zz"]; }), "'zz'");
}

// Large dicts and sets use their hash index; compare every step with a
// simple reference.
TEST(DictOrder, BigDictsAndSetsMatchAReference) {
  std::mt19937 rng(5);
  base::Dict d;
  base::Set s;
  // The reference is an ordered vector searched linearly; 3000 possible keys over 20000 steps make
  // replacements and re-insertions of erased keys frequent.
  std::vector<std::pair<std::int64_t, std::int64_t>> ref;  // ordered entries
  for (int step = 0; step < 20000; ++step) {
    const std::int64_t key = rng() % 3000;
    auto it = std::find_if(ref.begin(), ref.end(), [&](auto& e) { return e.first == key; });
    // One step in four erases; the Set erases through the double form of the key, which must find
    // the int stored under it.
    if (rng() % 4 == 0) {
      const bool present = it != ref.end();
      EXPECT_EQ(d.erase(Value(key)), present);
      EXPECT_EQ(s.erase(Value(static_cast<double>(key))), present);
      if (present) ref.erase(it);
    } else {
      d.set(Value(key), Value(step));
      s.add(Value(key));
      // A replaced value keeps the key's position, so the reference updates in place.
      if (it != ref.end()) it->second = step;
      else ref.emplace_back(key, step);
    }
  }
  ASSERT_EQ(d.size(), ref.size());
  ASSERT_EQ(s.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    EXPECT_EQ(d.entries()[i].first.as_int(), ref[i].first);
    EXPECT_EQ(d.entries()[i].second.as_int(), ref[i].second);
    EXPECT_EQ(s.items()[i].as_int(), ref[i].first);
    // Lookups by the double form of each key must also succeed.
    EXPECT_EQ(d.at(Value(static_cast<double>(ref[i].first))).as_int(), ref[i].second);
    EXPECT_TRUE(s.contains(Value(ref[i].first)));
  }
  // Keys from 3000 on were never drawn.
  for (std::int64_t k = 3000; k < 3100; ++k) {
    EXPECT_FALSE(d.contains(Value(k)));
    EXPECT_FALSE(s.contains(Value(k)));
  }
}

// Dropping the newest key (as a write put back drops what it made) takes
// its slot out of the index alone: every other key is still found, keys
// whose hashes crowd one run of slots, and wrap round its end, included.
TEST(DictOrder, DroppingTheNewestKeyLeavesEveryOtherFound) {
  std::mt19937 rng(7);
  for (const bool texts : {true, false}) {
    SCOPED_TRACE(texts ? "text keys" : "int keys that share their low bits");
    // Int keys are k * 4096 - 3, all with the same remainder mod 4096: k = 0, 1, 2 give -3, 4093
    // and 8189, each 4093 mod 4096, so they share their low 12 bits.
    const auto key = [&](std::int64_t k) { return texts ? Value("k" + std::to_string(k)) : Value(k * 4096 - 3); };
    base::Dict d;
    base::Set s;
    std::vector<std::int64_t> ref;  // the keys in order
    std::int64_t next = 0;
    for (int step = 0; step < 6000; ++step) {
      // One step in three drops up to five of the newest keys, last first; the other steps add a
      // key never used before.
      if (!ref.empty() && rng() % 3 == 0) {
        const int drops = static_cast<int>(rng() % 6);
        for (int i = 0; i < drops && !ref.empty(); ++i) {
          ASSERT_TRUE(d.erase(key(ref.back())));
          ASSERT_TRUE(s.erase(key(ref.back())));
          ref.pop_back();
        }
      } else {
        d.set(key(next), Value(next));
        s.add(key(next));
        ref.push_back(next++);
      }
      // The full comparison runs every 50 steps.
      if (step % 50 != 0) continue;
      ASSERT_EQ(d.size(), ref.size());
      for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(d.at(key(ref[i])).as_int(), ref[i]);
        ASSERT_TRUE(s.contains(key(ref[i])));
        ASSERT_EQ(d.entries()[i].second.as_int(), ref[i]);
      }
      // Keys from next on have not been made yet and must not be found.
      for (std::int64_t k = next; k < next + 20; ++k) ASSERT_FALSE(d.contains(key(k)));
    }
  }
}

TEST(ArrayValues, ShapesAndLists) {
  using base::Array;
  // Six reals in shape {2, 3} fill row by row.
  const Value m(Array::real({1, 2, 3, 4, 5, 6}, {2, 3}));
  EXPECT_EQ(base::repr(m.as_array().to_list()), "[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]");
  // size() of an array is the length of its first axis.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(base::repr(Array::integer({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}).to_list()),
            "[[[1, 2], [3, 4]], [[5, 6], [7, 8]]]");
  EXPECT_EQ(base::repr(Array::complex({{1, 2}}).to_list()), "[(1+2j)]");
  EXPECT_EQ(base::repr(Array::real({}, {0, 3}).to_list()), "[]");
  // Without elements: one empty list, the leading axes not expanded.
  EXPECT_EQ(base::repr(Array::real({}, {2, 0}).to_list()), "[]");
  EXPECT_EQ(base::repr(Array::real({}, {20000000, 0}).to_list()), "[]");
  // The element count, (2^60 + 1) * 16 = 2^64 + 16, wraps to 16 in 64 bits, the same as the data
  // size, yet the constructor must refuse it.
  EXPECT_THROW(Array::real(std::vector<double>(16), {(std::size_t{1} << 60) + 1, 16}), base::ValueError);
  EXPECT_EQ(base::repr(m), "array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])");
  EXPECT_EQ(message_of<base::ValueError>([] { Array::real({1, 2, 3}, {2, 2}); }),
            "cannot reshape array of size 3 into the given shape");
  // An array with no element is false and one with a single element takes that element's truth; m,
  // with six, throws ValueError.
  EXPECT_FALSE(Value(Array::real({})).truthy());
  EXPECT_TRUE(Value(Array::real({2.0})).truthy());
  EXPECT_FALSE(Value(Array::integer({0})).truthy());
  EXPECT_EQ(message_of<base::ValueError>([&] { m.truthy(); }),
            "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
  EXPECT_EQ(Value(Array::real({1, 2})), Value(Array::real({1, 2})));
  // Equality compares shapes too: {2} and {2, 1} hold the same numbers yet differ.
  EXPECT_NE(Value(Array::real({1, 2})), Value(Array::real({1, 2}, {2, 1})));
  EXPECT_EQ(message_of<base::TypeError>([&] { m.hash(); }), "unhashable type: 'ndarray'");
}

// as_int is strict and refuses bool, while to_int and to_real accept it; each message names the
// expected and the actual kind.
TEST(TypedAccess, WrongKindsNameBothKinds) {
  const Value text("x"), real(1.5), lst = list({1});
  EXPECT_EQ(message_of<base::TypeError>([&] { text.as_int(); }), "expected int, got str");
  EXPECT_EQ(message_of<base::TypeError>([&] { Value(true).as_int(); }), "expected int, got bool");
  EXPECT_EQ(message_of<base::TypeError>([&] { Value(1).as_real(); }), "expected float, got int");
  EXPECT_EQ(message_of<base::TypeError>([&] { lst.as_tuple(); }), "expected tuple, got list");
  EXPECT_EQ(message_of<base::TypeError>([&] { Value().as_dict(); }), "expected dict, got NoneType");
  EXPECT_EQ(message_of<base::TypeError>([&] { text.to_real(); }), "must be real number, not str");
  EXPECT_EQ(message_of<base::TypeError>([&] { real.to_int(); }),
            "'float' object cannot be interpreted as an integer");
  EXPECT_EQ(message_of<base::TypeError>([&] { real.items(); }), "'float' object is not a list or tuple");
  EXPECT_EQ(message_of<base::TypeError>([&] { Value(3).size(); }), "object of type 'int' has no len()");
  EXPECT_EQ(message_of<base::TypeError>([&] { (void)lst["a"]; }), "expected dict, got list");
  // A one-element list has only indices 0 and -1; -1 counts from the end.
  EXPECT_EQ(message_of<base::IndexError>([&] { lst.at(1); }), "list index out of range");
  EXPECT_EQ(message_of<base::IndexError>([] { tuple({}).at(-1); }), "tuple index out of range");
  EXPECT_EQ(lst.at(-1).as_int(), 1);
  EXPECT_EQ(Value(true).to_real(), 1.0);
  EXPECT_EQ(Value(true).to_int(), 1);
}

TEST(TypedAccess, TextLengthCountsCodePoints) {
  EXPECT_EQ(Value("Q12").size(), 3u);
  // size counts code points, not bytes: four 3-byte characters give 4, and one 4-byte sequence
  // gives 1.
  EXPECT_EQ(Value("量子比特").size(), 4u);
  EXPECT_EQ(Value("\xf0\x9f\x98\x80").size(), 1u);
}

TEST(TypedAccess, UnsignedBeyondInt64IsAnOverflow) {
  EXPECT_EQ(Value(std::uint64_t{42}).as_int(), 42);
  // uint64 values up to INT64_MAX become ints; the largest uint64 is refused when the Value is
  // built, not when it is read.
  EXPECT_EQ(Value(static_cast<std::uint64_t>(kMax)).as_int(), kMax);
  EXPECT_EQ(message_of<base::OverflowError>([] { Value(std::numeric_limits<std::uint64_t>::max()); }),
            "integer 18446744073709551615 does not fit in 64 bits");
}

TEST(SetValues, AFrozensetIsASetThatIsHashable) {
  const Value frozen(base::Set::frozen_of({1, 2}));
  const Value plain(base::Set{2, 1});
  EXPECT_EQ(frozen.repr(), "frozenset({1, 2})");
  EXPECT_EQ(Value(base::Set::frozen_of({})).repr(), "frozenset()");
  EXPECT_EQ(frozen.type_name(), "frozenset");
  EXPECT_EQ(plain.type_name(), "set");
  // A frozenset equals a set with the same items, but only the frozen one hashes, and its hash
  // ignores insertion order, so it works as a dict key.
  EXPECT_EQ(frozen, plain);  // as in Python
  EXPECT_EQ(frozen.hash(), Value(base::Set::frozen_of({2, 1})).hash());
  EXPECT_THROW(plain.hash(), base::TypeError);
  base::Dict d;
  d.set(frozen, "key");
  EXPECT_EQ(d.at(Value(base::Set::frozen_of({2, 1}))), Value("key"));
}

