#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "support/python_run.hpp"
#include "support/sandbox.hpp"

namespace {

using base::Value;
using korvendal::pickle::dumps;
using korvendal::pickle::edit_mapping;
using korvendal::pickle::loads;

// What decoding, changing and encoding gives.
Value changed(Value stored, const base::Dict& updates, const std::optional<std::string>& remove) {
  for (const auto& [k, v] : updates) stored.as_dict().set(k, v);
  if (remove) stored.as_dict().erase(Value(*remove));
  return stored;
}

Value big_mapping() {
  base::Dict d;
  for (int i = 0; i < 2500; ++i) {
    std::string key = "Q";
    key += std::to_string(i / 25);
    key += ".param_";
    key += std::to_string(i);
    // Texts differ from each other, so Python's pickler has no reason to
    // share them through the memo.
    std::string text(40, 'v');
    text += std::to_string(i);
    d.set(key, i % 4 == 0 ? base::list({i, text, base::dict({{key + "/n", base::tuple({i})}})})
                          : Value(i * 0.5));
  }
  return Value(d);
}

struct Change {
  const char* name;
  base::Dict updates;
  std::optional<std::string> remove;
};

std::vector<Change> changes() {
  return {
      {"replace one", base::Dict{{"Q3.param_77", "new"}}, std::nullopt},
      {"replace with a nested value", base::Dict{{"Q0.param_0", base::dict({{"a", base::list({1, 2})}})}},
       std::nullopt},
      {"add one", base::Dict{{"brand new", Value()}}, std::nullopt},
      {"replace and add", base::Dict{{"Q99.param_2499", 1}, {"x", 2}, {"Q1.param_30", 3}}, std::nullopt},
      {"remove", {}, std::string("Q50.param_1250")},
      {"remove absent", {}, std::string("nothing")},
      {"nothing", {}, std::nullopt},
  };
}

TEST(PickleEdit, GivesWhatAWholeRewriteGives) {
  const Value stored = big_mapping();
  const std::string data = dumps(stored);
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(edit_mapping(data, c.updates, c.remove, out));
    const Value want = changed(stored, c.updates, c.remove);
    EXPECT_TRUE(loads(out).repr() == want.repr());
  }
  std::string out;
  ASSERT_TRUE(edit_mapping(dumps(base::dict({})), base::Dict{{"k", 1}}, std::nullopt, out));
  EXPECT_EQ(loads(out), base::dict({{"k", 1}}));
}

TEST(PickleEdit, FilesFromPython) {
  kvtest::Sandbox box;
  kvtest::write_file("expected.txt", big_mapping().repr());
  kvtest::run_python(R"(
import pickle, pickletools
obj = eval(open('expected.txt').read())
for p in (2, 4, 5):
    data = pickle.dumps(obj, protocol=p)
    open('memo%d.pkl' % p, 'wb').write(data)
    open('plain%d.pkl' % p, 'wb').write(pickletools.optimize(data))
)");
  for (int p : {2, 4, 5}) {
    SCOPED_TRACE(p);
    std::string out;
    // Memo entries: left to the whole rewrite.
    EXPECT_FALSE(edit_mapping(kvtest::read_file("memo" + std::to_string(p) + ".pkl"),
                              base::Dict{{"k", 1}}, std::nullopt, out));
    // Without memo entries the entries are copied.
    const std::string plain = kvtest::read_file("plain" + std::to_string(p) + ".pkl");
    for (const auto& c : changes()) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(edit_mapping(plain, c.updates, c.remove, out));
      EXPECT_TRUE(loads(out).repr() == changed(big_mapping(), c.updates, c.remove).repr());
    }
  }
}

TEST(PickleEdit, DuplicateStoredKeysBehaveAsDecoding) {
  // {"a": 1, "b": 2, "a": 3} written by hand: decoding keeps "a" first with 3.
  const std::string data = std::string("\x80\x04}(\x8c\x01" "aK\x01\x8c\x01" "bK\x02\x8c\x01" "aK\x03u.", 21);
  ASSERT_EQ(loads(data), base::dict({{"a", 3}, {"b", 2}}));
  std::string out;
  ASSERT_TRUE(edit_mapping(data, base::Dict{{"a", 9}}, std::nullopt, out));
  EXPECT_EQ(loads(out).repr(), base::dict({{"a", 9}, {"b", 2}}).repr());
  ASSERT_TRUE(edit_mapping(data, {}, std::string("a"), out));
  EXPECT_EQ(loads(out).repr(), base::dict({{"b", 2}}).repr());
}

// Whatever the edit accepts, decoding accepts; what decoding refuses, the
// edit leaves to the whole rewrite (which then reports it).
TEST(PickleEdit, AsStrictAsDecoding) {
  const std::string deep = "\x80\x04}\x8c\x01k" + std::string(1001, ']') + std::string(1000, 'a') + "s.";
  const std::string cases[] = {
      std::string("\x80\x04}\x8c\x01k}]K\x01sss.", 14),  // a list as a key, inside a value
      std::string("\x80\x04}\x8c\x01k}]\x85K\x01ss.", 15),  // a tuple holding a list as a key
      std::string("\x80\x04}(\x8c\x01kK\x01\x8c\x01ju.", 15),  // odd number of items
      std::string("\x80\x04}\x8c\x02\xc3(K\x01s.", 10),        // a key that is not UTF-8
      deep,                                                    // nesting beyond the limit
      std::string("\x80\x04]K\x01" "a.", 6),                   // not a mapping
      std::string("\x80\x04}K\x01K\x02s.", 8),                 // a key that is not a text
      std::string("\x80\x04}\x8c\x01kK\x01s", 9),              // no STOP
      std::string("\x80\x04}\x8c\x01k\x8c\x01" "cR" "s.", 10),  // REDUCE
  };
  for (const auto& data : cases) {
    std::string out;
    EXPECT_FALSE(edit_mapping(data, base::Dict{{"x", 1}}, std::nullopt, out)) << Value(data).repr();
  }
  std::string out;
  EXPECT_FALSE(edit_mapping(dumps(base::dict({{"a", 1}})), base::Dict{{1, 1}}, std::nullopt, out));
}

}  // namespace
