/*
 * Tests the dotted-key store DictDriver and the Store base it extends. Each test builds its own
 * tree from tree(), so no test sees another's writes. DictDriver is exercised for reads (query
 * returns values, find returns pointers into the tree), pattern listing with keys, and writes
 * through update and update_many that create missing levels and are refused whole when any key
 * fails. The stamp is checked to be unique per store and to change only when a write succeeds.
 * QueryOnly overrides only type_name and query, to check how the base Store answers the members it
 * was not given.
 */
#include "platform/vuzave/namespace.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using base::Value;
using test_support::expect_error;

namespace {

// Returns a fresh Dict on each call; M0 holds the integer 3, so any path below it reaches a value
// that is not a mapping.
base::Dict tree() {
  return base::literal_eval(
             "{'Q0': {'probe': 'M0', 'setting': {'LO': 4.35e9, 'POW': 21}}, 'Q1': {'setting': {'LO': 0}},"
             " 'C0': {'qubits': ['Q0', 'Q1']}, 'M0': 3, 'gate': {'CZ': {'Q0_Q1': {'type': 'default'}}}}")
      .as_dict();
}

}  // namespace

TEST(DictDriver, QueriesByDottedKeyAndNamesAMissingKey) {
  const vz::DictDriver d(tree());
  EXPECT_EQ(d.query("Q0.setting.LO"), Value(4.35e9));
  EXPECT_EQ(d.query("Q0.setting"), base::literal_eval("{'LO': 4.35e9, 'POW': 21}"));
  // Both "." and "" select the root, so each returns the whole tree.
  EXPECT_EQ(d.query("."), Value(tree()));
  EXPECT_EQ(d.query(""), Value(tree()));
  expect_error<base::KeyError>([&] { d.query("Q9.x"); }, "'Q9.x'");
  expect_error<base::KeyError>([&] { d.query("M0.x"); }, "'M0.x'");  // below a value that is not a mapping
  // A trailing dot leaves an empty last part, and the KeyError quotes the full key as it was
  // given.
  expect_error<base::KeyError>([&] { d.query("gate.X."); }, "'gate.X.'");
  EXPECT_EQ(Value(d.dct()), Value(tree())) << "reads leave the tree as it was";
}

TEST(DictDriver, LendsWhatItHolds) {
  const vz::DictDriver d(tree());
  ASSERT_TRUE(d.lends());
  const Value* lo = d.find("Q0.setting.LO");
  ASSERT_NE(lo, nullptr);
  // Two calls are compared by address, which shows that find returns a pointer to the stored
  // value.
  EXPECT_EQ(lo, d.find("Q0.setting.LO")) << "the stored value itself, not a copy";
  EXPECT_EQ(d.find("Q9"), nullptr);
  EXPECT_EQ(&d.find(".")->as_dict(), &d.dct());
}

// Over a shared tree that nobody changes: reads find the shared values
// themselves; the first write copies the tree, which stays as it was, and
// a failed write copies nothing.
TEST(DictDriver, ReadsASharedTreeInPlaceUntilItsFirstWrite) {
  const auto shared = std::make_shared<const Value>(tree());
  vz::DictDriver d(shared);
  // The expected pointer is reached by walking the shared tree by hand, one level at a time.
  EXPECT_EQ(d.find("Q0.setting.LO"), shared->as_dict().find_text("Q0")->as_dict().find_text("setting")->as_dict().find_text("LO"));
  EXPECT_EQ(&d.dct(), &shared->as_dict());
  EXPECT_EQ(d.query("Q1.setting"), base::literal_eval("{'LO': 0}"));
  // A second driver owning an equal tree gives the expected listing.
  EXPECT_EQ(d.keys("Q1.*"), vz::DictDriver(tree()).keys("Q1.*"));
  vz::DictDriver copy(d);
  EXPECT_EQ(&copy.dct(), &shared->as_dict()) << "a copy shares it too";

  // M0 holds 3, so this write is refused before the driver has made its own copy.
  expect_error<base::TypeError>([&] { d.update_many(base::Dict{{"M0.x", 1}}); },
                                "cannot write 'M0.x': 'M0' holds an integer, not a mapping");
  EXPECT_EQ(&d.dct(), &shared->as_dict()) << "a refused write copies nothing";
  const std::uint64_t stamp = d.stamp();
  d.update("Q1.setting.LO", Value(5));
  EXPECT_NE(d.stamp(), stamp);
  EXPECT_NE(&d.dct(), &shared->as_dict());
  EXPECT_EQ(d.query("Q1.setting.LO"), Value(5));
  EXPECT_EQ(*shared, Value(tree())) << "the shared tree is not written";
  EXPECT_EQ(copy.query("Q1.setting.LO"), Value(0));
  // The copy still shares the original tree after d's write, so its first write makes a copy of
  // its own.
  copy.update_many(base::Dict{{"Q9.f", 1}});
  EXPECT_EQ(copy.query("Q9.f"), Value(1));
  EXPECT_EQ(*shared, Value(tree()));

  // The constructor checks the type of the root, and an integer root throws.
  expect_error<base::TypeError>([] { vz::DictDriver bad(std::make_shared<const Value>(3)); },
                                "a DictDriver reads a mapping, not int");
}

TEST(DictDriver, KeysByPattern) {
  const vz::DictDriver d(tree());
  // Each row pairs a pattern with the repr of its result, in insertion order; with no wildcard in
  // the last part, "Q1" lists the top level and "Q0.setting" lists Q0.
  const std::pair<const char*, const char*> table[] = {
      {"*", "['Q0', 'Q1', 'C0', 'M0', 'gate']"},
      {"Q*", "['Q0', 'Q1']"},
      {"Q1", "['Q0', 'Q1', 'C0', 'M0', 'gate']"},
      {"Q0.*", "['probe', 'setting']"},
      {"Q0.set*", "['setting']"},
      {"Q0.setting", "['probe', 'setting']"},  // no wildcard in the last part: all of Q0
      {"Q0.setting.*", "['LO', 'POW']"},
      {"Q0.setting.P*", "['POW']"},
      {"gate.CZ.*", "['Q0_Q1']"},
  };
  for (const auto& [pattern, expected] : table) EXPECT_EQ(d.keys(pattern).repr(), expected) << pattern;
  // Unlike query, keys names only the missing part, 'Q9', not the whole pattern.
  expect_error<base::KeyError>([&] { d.keys("Q9.*"); }, "'Q9'");
  expect_error<base::TypeError>([&] { d.keys("M0.*"); }, "'M0' holds an integer, not a mapping");
  expect_error<base::IndexError>([&] { d.keys("Q0."); },
                                 "key pattern 'Q0.' ends in an empty part: nothing to select by");
}

TEST(DictDriver, WritesMakeMissingLevelsAndRefuseToWriteBelowAValue) {
  vz::DictDriver d(tree());
  d.update("Q2.setting.LO", Value(5e9));
  EXPECT_EQ(d.query("Q2"), base::literal_eval("{'setting': {'LO': 5e9}}"));
  // One batch sets an existing leaf and adds a new key under gate.CZ.
  d.update_many(base::literal_eval("{'Q0.setting.LO': 1, 'gate.CZ.__order_senstive__': False}").as_dict());
  EXPECT_EQ(d.query("Q0.setting.LO"), Value(1));
  EXPECT_EQ(d.query("gate.CZ.__order_senstive__"), Value(false));

  // 'Q1.x' alone would be written, but 'M0.y' is refused, so comparing with this snapshot shows
  // the whole batch is checked before anything is written.
  const base::Dict before = d.dct();
  expect_error<base::TypeError>([&] { d.update_many(base::literal_eval("{'Q1.x': 1, 'M0.y': 2}").as_dict()); },
                                "cannot write 'M0.y': 'M0' holds an integer, not a mapping");
  EXPECT_EQ(Value(d.dct()), Value(before)) << "a refused batch writes nothing";
  // A key that is not text is refused, and the message quotes its type and value.
  expect_error<base::TypeError>([&] { d.update_many(base::literal_eval("{1: 2}").as_dict()); },
                                "update_many: keys must be texts, not int 1");
}

TEST(DictDriver, TakesANewStampAtEveryWriteOnly) {
  vz::DictDriver d(tree());
  const vz::DictDriver other(tree());
  const std::uint64_t first = d.stamp();
  EXPECT_NE(first, 0u);
  EXPECT_NE(other.stamp(), first) << "two stores never share a stamp, even over equal trees";
  vz::DictDriver copy(d);
  EXPECT_NE(copy.stamp(), first);
  // Copy assignment also takes a fresh stamp rather than the source's.
  copy = other;
  EXPECT_NE(copy.stamp(), other.stamp());
  d.query("Q0.setting.LO");
  d.find("Q0");
  d.keys("Q*");
  EXPECT_EQ(d.stamp(), first) << "reads keep it";

  d.update("Q0.setting.LO", Value(5e9));
  const std::uint64_t second = d.stamp();
  EXPECT_NE(second, first);
  d.update_many(base::literal_eval("{'Q1.setting.LO': 1}").as_dict());
  EXPECT_NE(d.stamp(), second);

  const std::uint64_t third = d.stamp();
  expect_error<base::TypeError>([&] { d.update_many(base::literal_eval("{'M0.y': 2}").as_dict()); },
                                "cannot write 'M0.y': 'M0' holds an integer, not a mapping");
  EXPECT_EQ(d.stamp(), third) << "a refused batch changes nothing";
}

namespace {

// A store that answers `query` only.
class QueryOnly : public vz::Store {
 public:
  std::string type_name() const override { return "QueryOnly"; }
  // Gives an empty Value for every key.
  Value query(std::string_view) const override { return Value(); }
};

}  // namespace

TEST(Store, MembersAStoreLacksAreNamed) {
  QueryOnly s;
  EXPECT_FALSE(s.lends());
  // The base stamp stays 0 for a store that does not track changes.
  EXPECT_EQ(s.stamp(), 0u) << "a store that cannot tell when its tree changes";
  expect_error<base::AttributeError>([&] { s.keys("*"); }, "'QueryOnly' object has no attribute 'keys'");
  expect_error<base::AttributeError>([&] { s.update("a", 1); }, "'QueryOnly' object has no attribute 'update'");
  expect_error<base::AttributeError>([&] { s.dct(); }, "'QueryOnly' object has no attribute 'dct'");
  // update_many on a store without it reports the missing member as 'update'.
  expect_error<base::AttributeError>([&] { s.update_many(base::dict({{"a", 1}}).as_dict()); },
                                     "'QueryOnly' object has no attribute 'update'");
}
