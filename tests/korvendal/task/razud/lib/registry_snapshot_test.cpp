/*
 * Tests RegistrySnapshot, an in-memory tree of dicts addressed by dotted keys. A key is split on
 * every dot and walked one level at a time, so a dotted key stored whole at the top is never
 * reached by query. A failed walk raises KeyError naming the prefix walked so far and the 1-based
 * level where it stopped. The snapshot copies its source when built, then hands out references
 * into its own tree. get, delete_ and update are built on the virtual query and set, which an
 * override checks.
 */
#include "korvendal/task/razud/lib/registry_snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "support/sandbox.hpp"

namespace {

using base::Value;
using korvendal::registry::RegistrySnapshot;

// Resets the registry module before and after each test so no module state carries from one test
// to the next.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() { korvendal::registry::testing::reset_module(); }
  ~SnapshotTest() override { korvendal::registry::testing::reset_module(); }
  kvtest::Sandbox box;
};

// Gives the KeyError message for a missed key, or "found" when query succeeds.
std::string missing(RegistrySnapshot& s, const std::string& key) {
  try {
    s.query(key);
  } catch (const base::KeyError& e) {
    return e.message();
  }
  return "found";
}

TEST_F(SnapshotTest, QueryWalksLevels) {
  RegistrySnapshot s(base::dict({{"Q0", base::dict({{"waveform", base::dict({{"Z", "zero()"}})}})},
                                 {"a", 5},
                                 {"Q1.waveform.Z", "flat"},
                                 {"", base::dict({{"", "empty parts"}})}}));
  EXPECT_EQ(s.query("Q0.waveform.Z"), Value("zero()"));
  EXPECT_EQ(s.query("Q0.waveform"), base::dict({{"Z", "zero()"}}));
  // "." splits into two empty parts, so the walk follows the "" key twice and reaches "empty
  // parts".
  EXPECT_EQ(s.query("."), Value("empty parts"));

  // Each message shows the key cut just after the failing part. For "Q0..Z" the parts are Q0, ""
  // and Z, and level 2 fails on "", giving 'Q0.'. For "a.b", a holds 5, which has no level below,
  // so level 2 fails. "Q1.waveform.Z" fails at level 1 although that exact key is stored.
  const std::pair<const char*, const char*> misses[] = {
      {"Q0.channel.Z", "\"Key 'Q0.channel' not found in registry (failed at level 2)\""},
      {"Q9", "\"Key 'Q9' not found in registry (failed at level 1)\""},
      {"a.b", "\"Key 'a.b' not found in registry (failed at level 2)\""},
      {"Q1.waveform.Z", "\"Key 'Q1' not found in registry (failed at level 1)\""},
      {"Q0..Z", "\"Key 'Q0.' not found in registry (failed at level 2)\""},
  };
  for (const auto& [key, message] : misses) {
    EXPECT_EQ(missing(s, key), message) << key;
    // With a default, query and get return it instead of raising; without one, get raises like
    // query.
    EXPECT_EQ(s.query(key, Value()), Value()) << key;
    EXPECT_EQ(s.get(key, 7), Value(7)) << key;
  }
  EXPECT_THROW(s.get("Q9"), base::KeyError);
}

TEST_F(SnapshotTest, FalsyValuesAreFound) {
  RegistrySnapshot s(base::dict(
      {{"n", Value()}, {"f", false}, {"z", 0}, {"e", ""}, {"l", base::list({})}, {"d", base::dict({})}}));
  for (const char* key : {"n", "f", "z", "e", "l", "d"}) {
    // Each stored value, even None, false, 0, "", [] or {}, is returned in place of the default,
    // so a key's presence decides, not the truth of its value.
    EXPECT_EQ(s.query(key, "default").repr(), s.data[key].repr()) << key;
  }
}

TEST_F(SnapshotTest, CopiesItsSourceAndHandsOutItsOwnObjects) {
  Value source = base::dict({{"Q0", base::dict({{"f", base::list({1, 2})}})}});
  RegistrySnapshot s(source);
  // A change to the source after construction does not reach the snapshot, and a set in the
  // snapshot does not reach the source.
  source["Q0"]["f"].as_list().push_back(3);
  EXPECT_EQ(s.query("Q0.f"), base::list({1, 2}));
  s.set("Q0.f", 9);
  EXPECT_EQ(source["Q0"]["f"], base::list({1, 2, 3}));

  // query returns a reference into the tree, so a change made through it is seen by the next
  // query.
  s.query("Q0").as_dict().set("g", 1);  // the branch itself
  EXPECT_EQ(s.query("Q0.g"), Value(1));
  // export_ also returns the tree itself, so clearing the snapshot empties the exported value. A
  // source that is not a dict throws TypeError.
  Value& exported = s.export_();
  s.clear();
  EXPECT_EQ(exported, base::dict({}));
  EXPECT_THROW(RegistrySnapshot(base::list({})), base::TypeError);
}

TEST_F(SnapshotTest, SetCreatesAndReplacesBranches) {
  RegistrySnapshot s(base::dict({}));
  // Missing levels are created as dicts. Setting a shorter key replaces the whole branch with a
  // scalar, and setting the deeper key again replaces that scalar with a dict.
  s.set("a.b.c", 1);
  EXPECT_EQ(s.data, base::dict({{"a", base::dict({{"b", base::dict({{"c", 1}})}})}}));
  s.set("a.b", 2);
  EXPECT_EQ(s.data, base::dict({{"a", base::dict({{"b", 2}})}}));
  s.set("a.b.c", 3);
  EXPECT_EQ(s.data, base::dict({{"a", base::dict({{"b", base::dict({{"c", 3}})}})}}));
  s.set("top", 4);
  EXPECT_EQ(s.data["top"], Value(4));
}

TEST_F(SnapshotTest, DeleteCleansUpEmptyParents) {
  struct Case {
    Value before;
    const char* key;
    Value after;
  } cases[] = {
      {base::dict({{"a", base::dict({{"b", base::dict({{"c", 1}})}})}, {"k", 0}}), "a.b.c",
       base::dict({{"k", 0}})},
      {base::dict({{"a", base::dict({{"b", base::dict({{"c", 1}})}, {"x", 2}})}}), "a.b.c",
       base::dict({{"a", base::dict({{"x", 2}})}})},
      {base::dict({{"a", base::dict({{"b", base::dict({{"c", 1}})}})}, {"k", 0}}), "a.z",
       base::dict({{"a", base::dict({{"b", base::dict({{"c", 1}})}})}, {"k", 0}})},
      {base::dict({{"a", base::dict({{"b", base::dict({})}})}}), "a.b", base::dict({})},
      {base::dict({{"a", 1}}), "a", base::dict({})},
      {base::dict({{"a", 1}}), "a.b", base::dict({{"a", 1}})},
  };
  // Parents left empty by a removal are removed too, up to the top: the first case drops b and a,
  // the second keeps a for its sibling x. A missing key, or a path through a scalar, leaves the
  // tree unchanged.
  for (auto& c : cases) {
    RegistrySnapshot s(c.before);
    s.delete_(c.key);
    EXPECT_EQ(s.data, c.after) << c.key;
  }
}

TEST_F(SnapshotTest, UpdateSetsInOrder) {
  // update sets each entry through set in insertion order, so "a" installs a dict and "a.y" then
  // adds to it; an empty mapping changes nothing.
  RegistrySnapshot s(base::dict({{"keep", 1}}));
  s.update(base::dict({}));
  EXPECT_EQ(s.data, base::dict({{"keep", 1}}));
  s.update(base::dict({{"a", base::dict({{"x", 1}})}, {"a.y", 2}}));
  EXPECT_EQ(s.data["a"], base::dict({{"x", 1}, {"y", 2}}));
  s.update(base::dict({{"a", base::dict({{"z", 3}})}}));  // a mapping replaces, no merge
  EXPECT_EQ(s.data["a"], base::dict({{"z", 3}}));
}

// get and delete go through query, update through set.
TEST_F(SnapshotTest, DerivedQueryAndSetAreUsed) {
  // Overrides both virtual members and logs each call. The using-declaration keeps the
  // two-argument query overload visible, which the override would otherwise hide.
  struct Logged : RegistrySnapshot {
    using RegistrySnapshot::RegistrySnapshot;
    using RegistrySnapshot::query;
    Value& query(const std::string& key) override {
      log += "query(" + key + ")";
      return RegistrySnapshot::query(key);
    }
    void set(const std::string& key, Value value) override {
      log += "set(" + key + ")";
      RegistrySnapshot::set(key, std::move(value));
    }
    std::string log;
  } s(base::dict({{"a", 1}}));
  s.get("a");
  s.delete_("missing");
  s.update(base::dict({{"b", 2}}));
  // get calls query once, delete_ calls query even for an absent key without letting the miss
  // escape, and update calls set once per entry.
  EXPECT_EQ(s.log, "query(a)query(missing)set(b)");
}

TEST_F(SnapshotTest, DescriptionTexts) {
  const std::pair<const char*, const char*> docs[] = {
      {RegistrySnapshot::QUERY_DOC,
       "Query a value from the nested dictionary using dot-separated keys."},
      {RegistrySnapshot::SET_DOC,
       "Set a value in the nested dictionary using dot-separated keys.\n"
       "Creates intermediate dictionaries if they don't exist."},
      {RegistrySnapshot::DELETE_DOC,
       "Delete a value from the nested dictionary using dot-separated keys.\n"
       "Also cleans up empty parent dictionaries after deletion."},
  };
  // Each description must start with its text and contain the example key "level1.level2.level3".
  for (const auto& [doc, start] : docs) {
    EXPECT_EQ(std::string(doc).rfind(start, 0), 0u) << doc;
    EXPECT_NE(std::string(doc).find("level1.level2.level3"), std::string::npos);
  }
  EXPECT_NE(std::string(RegistrySnapshot::QUERY_DOC).find("raises KeyError"), std::string::npos);
}

}  // namespace
