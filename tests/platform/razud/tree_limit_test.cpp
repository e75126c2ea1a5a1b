// The configuration tree is held to what an answer may carry: its size is
// kept change by change, a write beyond the limit is refused by name before
// anything of it is stored, and a state that holds more (written before the
// limit) starts and says which keys to remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/warnings.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/wire.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::ServerCore;
using platform::razud::State;
namespace wire = platform::razud::wire;

// A limit of a test (the longest answer, the entries of the tree), put back
// when it ends.
template <std::size_t (*Get)(), void (*Set)(std::size_t)>
class Limit {
 public:
  explicit Limit(std::size_t n) : saved_(Get()) { Set(n); }
  ~Limit() { Set(saved_); }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  void set(std::size_t n) const { Set(n); }

 private:
  std::size_t saved_;
};
using AnswerLimit = Limit<platform::razud::max_answer_bytes, platform::razud::set_max_answer_bytes>;
using EntryLimit = Limit<platform::razud::max_tree_entries, platform::razud::set_max_tree_entries>;

void expect_sizes_kept(const State& s) {
  EXPECT_EQ(s.tree_bytes, wire::encode(Value(s.tree)).size()) << Value(s.tree).repr();
  EXPECT_EQ(s.instrument_bytes, wire::encode(Value(s.instruments)).size()) << Value(s.instruments).repr();
  EXPECT_EQ(s.tree_entries, wire::entries(s.tree)) << Value(s.tree).repr();
  EXPECT_EQ(s.instrument_entries, wire::entries(s.instruments)) << Value(s.instruments).repr();
}

// After every kind of change, the kept sizes are those of the encoding: new
// paths, replaced values, the key "$t" that turns a mapping into the tagged
// form and back, several pairs at once, a batch refused half-way.
TEST(TreeSize, TheKeptSizesAreThoseOfTheEncodingAfterEveryChange) {
  State s;
  platform::razud::recount(s);
  const char* changes[] = {
      R"({"op":"update","key":"Q0.params.freq","value":4.5e9})",
      R"({"op":"update","key":"Q0.params.freq","value":[1, 2, {"$t":"tuple","v":[]}]})",
      R"j({"op":"create","key":"M0","value":{"adcsr":1e9,"w":{"DDS":"zero()"}}})j",
      R"({"op":"update","key":"M0.$t","value":"tag"})",
      R"({"op":"update","key":"$t","value":{"x":1}})",
      R"({"op":"update","key":"a.$t.b","value":"caf\u00e9\n"})",
      R"({"op":"batchup","pairs":[["Q1.x",1],["Q1.y",[2]],["Q1.x","one"],["Q2",{"$t":"int","v":["123456789012345678901234567890"]}]]})",
      R"({"op":"delete","key":"M0.$t"})",
      R"({"op":"delete","key":"$t"})",
      R"({"op":"delete","key":"Q0.params"})",
      R"({"op":"write","name":"AWG1.CH1.Amp","value":0.5})",
      R"({"op":"write","name":"$t","value":[1]})",
      R"({"op":"write","name":"AWG1.CH1.Amp","value":"x"})",
      R"({"op":"write","name":"AWG1.CH1.Map","value":{"a":{"b":1},"c":2}})",
      R"({"op":"write","name":"AWG1.CH1.Map","value":{"a":1}})",
      R"({"op":"update","key":"Q1.deep.er.still","value":{"a":{"b":{}}}})",
      R"({"op":"update","key":"Q1.deep","value":[{"a":1}]})",
      R"j({"op":"task_begin","tid":1,"title":"T","signal":"iq","hooks":[["Q1.w","zero()"],["Q9.w.DDS","zero()"]],"time":1.0})j",
      R"j({"op":"task_end","tid":1,"hooks":[["Q1.w","one()"]],"status":"finished","error":"","rid":1})j",
      R"({"op":"clear"})",
      R"({"op":"update","key":"x","value":{}})",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    platform::razud::apply(s, wire::decode_stored(change));
    expect_sizes_kept(s);
  }
  // A batch whose last pair cannot be written leaves the tree and its size.
  platform::razud::apply(s, wire::decode_stored(R"({"op":"update","key":"leaf","value":1})"));
  const std::size_t before = s.tree_bytes;
  EXPECT_THROW(platform::razud::apply(
                   s, wire::decode_stored(R"({"op":"batchup","pairs":[["new.a",[1,2,3]],["leaf.below",2]]})")),
               base::TypeError);
  EXPECT_EQ(s.tree_bytes, before);
  expect_sizes_kept(s);
  // And one beyond a budget of entries, as a server holds it.
  const std::size_t entries = s.tree_entries;
  platform::razud::Budget budget;
  budget.method = "batchup";
  budget.max_entries = entries + 2;
  EXPECT_THROW(platform::razud::apply(
                   s, wire::decode_stored(R"({"op":"batchup","pairs":[["new.a",1],["new.b",{"c":1}]]})"), budget),
               base::ValueError);
  EXPECT_EQ(s.tree_entries, entries);
  expect_sizes_kept(s);
}

// What a write changes, from one walk of its key, is what the three
// figures say one at a time: over present and missing paths, the tagged
// form on the way, made by the write, or written as the key "$t" itself.
TEST(TreeSize, OneWalkGivesTheBytesTheEntriesAndTheNestingOfAWrite) {
  State s;
  for (const char* change : {R"({"op":"update","key":"Q0.params.freq","value":4.5e9})",
                             R"({"op":"update","key":"Q0.params.amp","value":[1,2]})",
                             R"j({"op":"update","key":"Q0.w.DDS","value":"zero()"})j",
                             R"({"op":"update","key":"M0.a.b","value":1})",
                             R"({"op":"update","key":"M0.$t","value":"tag"})",
                             R"({"op":"update","key":"$t","value":"x"})",
                             R"({"op":"update","key":"e","value":{}})"}) {
    platform::razud::apply(s, wire::decode_stored(change));
  }
  const base::Value tree(s.tree);
  const base::Value values[] = {base::Value(1), wire::decode_stored(R"([1,{"a":[2]}])"),
                                wire::decode_stored(R"({"x":{"y":{}}})")};
  const char* keys[] = {"Q0.params.freq", "Q0.params.amp", "Q0.params.new", "Q0.w.DDS.more", "Q9.a.b", "M0.a.b",
                        "M0.a.c", "M0.new.deeper", "M0.$t", "$t", "e.$t", "e.$t.x", "Q0.$t.y", "top", "Q0"};
  for (const base::Value& value : values) {
    for (const char* key : keys) {
      SCOPED_TRACE(std::string(key) + " = " + value.repr());
      const std::size_t bytes = wire::encoded_size(value);
      const std::size_t entries = wire::entries(value);
      const std::size_t nesting = wire::nesting(value);
      const auto change =
          platform::razud::tree_size::of_set_all(tree.as_dict(), key, bytes, entries, nesting);
      EXPECT_EQ(change.bytes, platform::razud::tree_size::of_set(tree.as_dict(), key, bytes));
      EXPECT_EQ(change.entries, platform::razud::tree_size::entries_of_set(tree.as_dict(), key, entries));
      EXPECT_EQ(change.nesting, platform::razud::tree_size::nesting_of_set(tree.as_dict(), key, nesting));
    }
  }
}

// The keys to remove are the deepest that hold much: a junk entry inside a
// qubit's mapping is named, not the qubit; a mapping of many small entries
// is named whole.
TEST(TreeSize, TheLargestKeysAreTheDeepestThatHoldMuch) {
  const Value tree = wire::decode_stored(
      R"({"Q0":{"junk":")" + std::string(3000, 'j') + R"(","f01":4.5e9},"many":{)" + [] {
        std::string m;
        for (int i = 0; i < 300; ++i) m += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return m;
      }() + R"(},"small":[1,2],"big":")" + std::string(5000, 'b') + "\"}");
  const std::size_t total = wire::encoded_size(tree);
  const auto keys = platform::razud::tree_size::largest(tree.as_dict(), total);
  EXPECT_EQ(platform::razud::tree_size::list_largest(keys),
            "'big' (5002 bytes), 'Q0.junk' (3002 bytes), 'many' (" +
                std::to_string(wire::encoded_size(*tree.as_dict().find_text("many"))) + " bytes)");
}

class TreeLimit : public ::testing::Test {
 protected:
  TreeLimit() {
    dir = fs::temp_directory_path() / ("razud-limit-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TreeLimit() override { fs::remove_all(dir); }

  std::string refusal(const std::string& method, const std::string& what, std::size_t bytes, std::size_t total,
                      std::size_t less) const {
    return method + "(): " + what + " takes " + std::to_string(bytes) + " bytes; with it the configuration tree would take " +
           std::to_string(total) + " bytes, more than the " + std::to_string(kLimit - less) +
           " bytes that a task's start can carry of it (RAZUD_MAX_ANSWER_BYTES, " + std::to_string(kLimit) +
           " bytes, less " + std::to_string(less) +
           " for the chip, the instrument settings and the rest of the answer); nothing was stored";
  }

  static constexpr std::size_t kLimit = std::size_t{1} << 20;
  const AnswerLimit limit{kLimit};
  fs::path dir;
};

// A list of `bytes` bytes in its encoded form, of zeros, of [[]] or of small
// mappings, a text at its end making up the last bytes.
Value shaped(const std::string& shape, std::size_t bytes) {
  const std::string item = shape == "zeros" ? "0" : shape == "nested" ? "[[]]" : R"({"x":0,"y":0,"z":0})";
  std::string text = "[";
  // Room for the text at the end: a comma, its quotes and a byte at least.
  while (text.size() + item.size() + 1 + 1 + 4 <= bytes) text += (text.size() > 1 ? "," : "") + item;
  const std::size_t missing = bytes - text.size() - 1 - (text.size() > 1 ? 1 : 0) - 2;
  text += std::string(text.size() > 1 ? "," : "") + "\"" + std::string(missing, 'p') + "\"]";
  Value v = wire::decode(text);
  EXPECT_EQ(wire::encoded_size(v), bytes);
  return v;
}

// The three shapes of a value that a write may bring: one byte more than
// the tree can take is refused naming the key, its size and the limit, and
// nothing of it is kept; the most that fits is stored.
TEST_F(TreeLimit, AWriteBeyondTheLimitIsRefusedByNameAndTheMostThatFitsIsStored) {
  for (const std::string shape : {"zeros", "nested", "dicts"}) {
    SCOPED_TRACE(shape);
    const Value chip = base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}});
    auto core = std::make_shared<ServerCore>(chip.as_dict());
    const std::size_t tree = core->state().tree_bytes;
    // Beside the tree, a task's start carries the chip, the instrument
    // settings ({}) and its own fields.
    const std::size_t less = wire::encode(chip).size() + 2 + ServerCore::kAnswerOverhead;
    // `,"big":` joins the value to the tree.
    const std::size_t room = kLimit - less - tree - 7;
    const Value over = shaped(shape, room + 1);
    test_support::expect_error<base::ValueError>([&] { core->call("update", {Value("big"), over}); },
                                                 refusal("update", "the value of 'big'", room + 1, kLimit - less + 1, less));
    EXPECT_THROW(core->call("query", {Value("big")}), base::KeyError);
    EXPECT_EQ(core->state().tree_bytes, tree);
    core->call("update", {Value("big"), shaped(shape, room)});
    EXPECT_EQ(core->state().tree_bytes, kLimit - less);
    // A task starts on it, and a client reads its answer whole.
    platform::razud::Connection conn(platform::razud::in_process_transport(core));
    const Value begun = conn.call("task_begin", {Value("T"), Value("iq"), Value(1)});
    EXPECT_EQ(wire::encoded_size(begun["tree"]["big"]), room);
  }
}

// Every road into the tree is held to the limit, and names what it writes.
TEST_F(TreeLimit, EveryKindOfWriteIsHeldToTheLimit) {
  const auto big = [](std::size_t n) { return Value(std::string(n, 'b')); };
  const struct {
    const char* name;
    const char* method;
    std::function<void(ServerCore&, const Value&)> write;
    std::string what;
  } cases[] = {
      {"create", "create", [](ServerCore& c, const Value& v) { c.call("create", {Value("big"), v}); },
       "the value of 'big'"},
      {"a batch of one", "batchup",
       [](ServerCore& c, const Value& v) { c.call("batchup", {base::list({base::list({"a.big", v})})}); },
       "the value of 'a.big'"},
      {"a batch of three", "batchup",
       [](ServerCore& c, const Value& v) {
         c.call("batchup", {base::list({base::list({"x", 1}), base::tuple({"a.big", v}), base::list({"y", 2})})});
       },
       "the largest of its 3 values, under 'a.big',"},
      {"a task's settings", "task_begin",
       [](ServerCore& c, const Value& v) {
         c.call("task_begin", {Value("T"), Value("iq"), Value(1), base::List{}, Value(), Value(),
                               base::list({base::list({"a.big", v})})});
       },
       "the value of 'a.big'"},
      {"a task's hooks", "task_begin",
       [](ServerCore& c, const Value& v) {
         c.call("task_begin", {Value("T"), Value("iq"), Value(1), base::list({base::list({"a.big", v})})});
       },
       "the value of 'a.big'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<ServerCore>();
    const Value v = big(kLimit);
    try {
      c.write(*core, v);
      ADD_FAILURE() << "stored";
    } catch (const base::ValueError& e) {
      const std::string text = e.message();
      EXPECT_EQ(text.substr(0, text.find(" takes ")), std::string(c.method) + "(): " + c.what);
      EXPECT_NE(text.find(" takes " + std::to_string(kLimit + 2) + " bytes; with it the configuration tree would take "),
                std::string::npos)
          << text;
      EXPECT_TRUE(text.ends_with("for the chip, the instrument settings and the rest of the answer); nothing was stored"))
          << text;
    }
    EXPECT_EQ(core->state().tree_bytes, 2u);
    EXPECT_THROW(core->call("task_status", {Value(1)}), base::KeyError);
  }
  // The instrument settings go with every task's start too.
  auto core = std::make_shared<ServerCore>();
  test_support::expect_error<base::ValueError>(
      [&] { core->call("write", {Value("AWG1.CH1.wave"), big(kLimit)}); },
      "write(): the value of 'AWG1.CH1.wave' takes " + std::to_string(kLimit + 2) +
          " bytes; with it the instrument settings would take " + std::to_string(kLimit + 2 + 18) +
          " bytes, more than the " + std::to_string(kLimit - 1024 - 2) +
          " bytes that a task's start can carry of it (RAZUD_MAX_ANSWER_BYTES, " + std::to_string(kLimit) +
          " bytes, less 1026 for the chip, the configuration tree and the rest of the answer); nothing was stored");
}

// A mapping of `n` entries, each a mapping of one entry when `nested`.
Value entries_of(std::size_t n, bool nested = false) {
  base::Dict d;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key(1, 'k');  // (GCC 12 warns on "k" + a number's text)
    key += std::to_string(i);
    d.set(Value(std::move(key)), nested ? base::dict({{"v", 0}}) : Value(0));
  }
  return Value(std::move(d));
}

// Beside its bytes, a client's memory and its reading of a task's start grow
// with the entries of the tree's mappings: every road into the tree and
// the instrument settings is held to what they may hold together, a write
// beyond it refused by name with nothing stored, and the most that fits is
// stored, after which a task starts on it.
TEST_F(TreeLimit, AWriteOfMoreEntriesThanTheTreeMayHoldIsRefusedByName) {
  constexpr std::size_t kEntries = 1000;
  const EntryLimit entries{kEntries};
  const Value chip = base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}});  // 2 entries
  const struct {
    const char* name;
    const char* method;
    std::string what;
    std::size_t made;  // the entries that the write makes beside the value's
    bool nested;
    std::function<void(ServerCore&, const Value&)> write;
  } cases[] = {
      {"update", "update", "the value of 'big'", 1, false,
       [](ServerCore& c, const Value& v) { c.call("update", {Value("big"), v}); }},
      {"a mapping of mappings under a new path", "create", "the value of 'a.b.big'", 3, true,
       [](ServerCore& c, const Value& v) { c.call("create", {Value("a.b.big"), v}); }},
      {"a batch of three", "batchup", "the largest of its 3 values, under 'Q0.big',", 3, false,
       [](ServerCore& c, const Value& v) {
         c.call("batchup", {base::list({base::list({"x", 1}), base::tuple({"Q0.big", v}), base::list({"y", 2})})});
       }},
      {"a task's settings", "task_begin", "the value of 'big'", 1, false,
       [](ServerCore& c, const Value& v) {
         c.call("task_begin", {Value("T"), Value("iq"), Value(1), base::List{}, Value(), Value(),
                               base::list({base::list({"big", v})})});
       }},
      {"a task's hooks", "task_begin", "the value of 'big'", 1, false,
       [](ServerCore& c, const Value& v) {
         c.call("task_begin", {Value("T"), Value("iq"), Value(1), base::list({base::list({"big", v})})});
       }},
      {"an instrument setting", "write", "the value of 'AWG1.CH1.map'", 1, false,
       [](ServerCore& c, const Value& v) { c.call("write", {Value("AWG1.CH1.map"), v}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<ServerCore>(chip.as_dict());
    const std::size_t room = kEntries - 2 - c.made;
    const std::size_t per_item = c.nested ? 2 : 1;
    const Value over = entries_of(room / per_item + 1, c.nested);
    const std::size_t held = (room / per_item + 1) * per_item;
    test_support::expect_error<base::ValueError>(
        [&] { c.write(*core, over); },
        std::string(c.method) + "(): " + c.what + " holds " + std::to_string(held) +
            " entries of mappings; with it the configuration tree and the instrument settings would hold " +
            std::to_string(2 + c.made + held) +
            ", more than the 1000 that they may hold together (RAZUD_MAX_TREE_ENTRIES); nothing was stored");
    const State before = core->state();
    EXPECT_EQ(Value(before.tree), chip);
    EXPECT_EQ(before.tree_entries + before.instrument_entries, 2u);
    EXPECT_THROW(core->call("task_status", {Value(1)}), base::KeyError);
    c.write(*core, entries_of(room / per_item, c.nested));
    EXPECT_LE(core->state().tree_entries + core->state().instrument_entries, kEntries);
    platform::razud::Connection conn(platform::razud::in_process_transport(core));
    EXPECT_NO_THROW(conn.call("task_begin", {Value("T"), Value("iq"), Value(1)}));
  }
}

// RAZUD_MAX_TREE_ENTRIES and RAZUD_MAX_ANSWER_BYTES take a whole number
// from 1 to their most (both work); any other text is warned of by name and
// the default used.
TEST(TreeEntriesSetting, TakesAWholeNumberInItsRangeAndNamesAnyOther) {
  namespace razud = platform::razud;
  const struct {
    const char* name;
    std::size_t (*read)();
    std::size_t fallback, most;
  } settings[] = {
      {razud::kTreeEntriesSetting, razud::tree_entries_setting, razud::kDefaultMaxTreeEntries, razud::kMostTreeEntries},
      {razud::kAnswerBytesSetting, razud::answer_bytes_setting, razud::kDefaultMaxAnswerBytes, razud::kMostAnswerBytes},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    const std::string most = std::to_string(setting.most);
    const std::size_t fallback = setting.fallback;
    const struct {
      std::optional<std::string> text;
      std::size_t expected;
      bool warns;
    } cases[] = {
        {std::nullopt, fallback, false},
        {"1", 1, false},
        {most, setting.most, false},
        {"5000", 5000, false},
        {"0", fallback, true},
        {"-1", fallback, true},
        {std::to_string(setting.most + 1), fallback, true},
        {"99999999999999999999", fallback, true},
        {"1e6", fallback, true},
        {"1.5", fallback, true},
        {"true", fallback, true},
        {"lots", fallback, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text.value_or("<unset>"));
      test_support::ScopedEnv env(setting.name, c.text);
      base::CatchWarnings caught;
      EXPECT_EQ(setting.read(), c.expected);
      if (!c.warns) {
        EXPECT_TRUE(caught.records().empty());
        continue;
      }
      ASSERT_EQ(caught.records().size(), 1u);
      EXPECT_EQ(caught.records()[0].message, std::string(setting.name) + " must be an integer from 1 to " + most +
                                                 ", not '" + *c.text + "'; using the default " +
                                                 std::to_string(fallback));
    }
  }
}

// At the least limit, the tree holds one entry; the next is refused.
TEST_F(TreeLimit, AtTheLeastLimitTheTreeHoldsOneEntry) {
  const EntryLimit entries{1};
  ServerCore core{base::Dict{}};
  core.call("update", {Value("a"), Value(1)});
  test_support::expect_error<base::ValueError>(
      [&] { core.call("update", {Value("b"), Value(2)}); },
      "update(): the value of 'b' holds 0 entries of mappings; with it the configuration tree and the instrument "
      "settings would hold 2, more than the 1 that they may hold together (RAZUD_MAX_TREE_ENTRIES); nothing was "
      "stored");
  core.call("update", {Value("a"), base::list({1, 2, 3})});  // a list is held as its text: no entries
  EXPECT_EQ(core.state().tree_entries, 1u);
}

// A state whose tree holds more entries than the limit (written under a
// larger one) starts; what needs the whole tree is refused naming the keys
// that hold the most, and once they go, tasks start again.
TEST_F(TreeLimit, AStateOfMoreEntriesThanTheLimitStartsAndNamesTheKeysThatHoldTheMost) {
  const std::string path = (dir / "state").string();
  const EntryLimit entries{std::size_t{1} << 20};
  std::int64_t old_task = 0;
  {
    auto core = std::make_shared<ServerCore>(base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}}).as_dict());
    core->persist(path);
    core->call("update", {Value("big"), entries_of(600, true)});
    core->call("update", {Value("Q0.junk"), entries_of(400)});
    old_task = core->call("task_begin", {Value("T"), Value("iq"), Value(1)})["tid"].as_int();
  }
  entries.set(1000);
  auto core = std::make_shared<ServerCore>();
  core->persist(path);
  const std::string keys = "'big' (1201 entries), 'Q0.junk' (401 entries)";
  const std::string too_many = "the configuration tree holds 1604 entries of mappings and the instrument settings 0, "
                               "more than the 1000 that they may hold together (RAZUD_MAX_TREE_ENTRIES); remove its "
                               "largest keys: " + keys;
  test_support::expect_error<base::ValueError>(
      [&] { core->call("task_begin", {Value("T"), Value("iq"), Value(1)}); }, "task_begin(): " + too_many);
  test_support::expect_error<base::ValueError>([&] { core->call("checkpoint"); }, "checkpoint(): " + too_many);
  test_support::expect_error<base::ValueError>([&] { core->call("query", {Value(".")}); }, "query(): " + too_many);
  test_support::expect_error<base::ValueError>(
      [&] { core->call("snapshot", {Value(old_task)}); },
      "snapshot(): the tree of snapshot " + std::to_string(old_task) +
          " holds 1604 entries of mappings, more than the 1000 that a task's start may carry of a tree "
          "(RAZUD_MAX_TREE_ENTRIES); its largest keys: " + keys +
          "; remove them from the configuration tree and store a checkpoint (checkpoint()), whose tree the "
          "experiments then read as the newest snapshot");
  EXPECT_THROW(core->call("update", {Value("Q0.more"), Value(1)}), base::ValueError);
  core->call("update", {Value("Q0.f01"), Value(4.6e9)});
  core->call("delete", {Value("big")});
  const std::int64_t tid = core->call("task_begin", {Value("T"), Value("iq"), Value(1)})["tid"].as_int();
  EXPECT_EQ(core->call("snapshot", {Value(tid)})["Q0"]["f01"], Value(4.6e9));
}

// A list nested `levels` deep.
Value nested(std::size_t levels) { return wire::decode(std::string(levels, '[') + std::string(levels, ']')); }

// A key of `parts` parts.
std::string long_key(std::size_t parts) {
  std::string key = "p";
  for (std::size_t i = 1; i < parts; ++i) key += ".p";
  return key;
}

// A task's start carries the tree and the instrument settings two levels
// deep, and a message nests at most 256 levels: every road into them is held
// to 254, a write one level beyond is refused by name with nothing stored,
// and one at the limit is stored, after which tasks start, their snapshots
// are read back, and a server started again on the state does the same.
TEST_F(TreeLimit, AWriteNestedBeyondWhatATaskStartCarriesIsRefusedByName) {
  const struct {
    const char* name;
    const char* method;
    std::string what;
    std::size_t inner;  // the levels of the value written at the limit
    bool instruments;
    std::function<void(ServerCore&, std::size_t)> write;  // at the limit, or `extra` beyond it
  } cases[] = {
      {"a deep value", "update", "the value of 'k'", 253, false,
       [](ServerCore& c, std::size_t extra) { c.call("update", {Value("k"), nested(253 + extra)}); }},
      {"a deep value under a key of three parts", "create", "the value of 'a.b.c'", 251, false,
       [](ServerCore& c, std::size_t extra) { c.call("create", {Value("a.b.c"), nested(251 + extra)}); }},
      {"a key of many parts", "update", "the value of '" + long_key(255) + "'", 0, false,
       [](ServerCore& c, std::size_t extra) { c.call("update", {Value(long_key(254 + extra)), Value(1)}); }},
      {"a batch", "batchup", "the value of 'a.b.c'", 251, false,
       [](ServerCore& c, std::size_t extra) {
         c.call("batchup", {base::list({base::list({"x", 1}), base::list({"a.b.c", nested(251 + extra)})})});
       }},
      {"a task's hooks", "task_begin", "the value of 'a.b.c'", 251, false,
       [](ServerCore& c, std::size_t extra) {
         c.call("task_begin", {Value("T"), Value("iq"), Value(1), base::list({base::list({"a.b.c", nested(251 + extra)})})});
       }},
      {"the key that tags the mapping of a deep one", "update", "the value of 't.$t'", 0, false,
       [](ServerCore& c, std::size_t extra) {
         c.call("update", {Value("t.x"), nested(250 + extra)});
         c.call("update", {Value("t.$t"), Value(0)});
       }},
      {"an instrument setting", "write", "the value of 'AWG1.CH1.wave'", 253, true,
       [](ServerCore& c, std::size_t extra) { c.call("write", {Value("AWG1.CH1.wave"), nested(253 + extra)}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / ("state-" + std::to_string(++n))).string();
    {
      auto core = std::make_shared<ServerCore>();
      core->persist(path);
      // The tag's case sets up its deep mapping before the write refused.
      const State before = core->state();
      try {
        c.write(*core, 1);
        ADD_FAILURE() << "stored";
      } catch (const base::ValueError& e) {
        const std::string subject = c.instruments ? "the instrument settings" : "the configuration tree";
        // The level beyond is the value's own, but for the cases that write
        // a plain value.
        EXPECT_EQ(e.message(), std::string(c.method) + "(): " + c.what + " nests " + std::to_string(c.inner ? c.inner + 1 : 0) +
                                   " levels; with it " + subject +
                                   " would nest 255 levels, more than the 254 levels that a task's start can carry "
                                   "of it (a message nests at most 256 levels, less 2 for the rest of the answer); "
                                   "nothing was stored");
      }
      const State after = core->state();
      if (std::string(c.name).starts_with("the key that tags")) {
        EXPECT_EQ(Value(after.tree), base::dict({{"t", base::dict({{"x", nested(251)}})}}));
      } else {
        EXPECT_EQ(Value(after.tree), Value(before.tree));
        EXPECT_EQ(Value(after.instruments), Value(before.instruments));
        EXPECT_THROW(core->call("task_status", {Value(1)}), base::KeyError);
      }
    }
    fs::remove_all(path);
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "started again" : "as written");
      auto core = std::make_shared<ServerCore>();
      core->persist(path);
      if (!again) c.write(*core, 0);
      const State state = core->state();
      platform::razud::Connection conn(platform::razud::in_process_transport(core));
      const Value begun = conn.call("task_begin", {Value("T"), Value("iq"), Value(1)});
      EXPECT_EQ(begun["tree"], Value(state.tree));
      EXPECT_EQ(begun["instruments"], Value(state.instruments));
      EXPECT_EQ(conn.call("snapshot", {begun["tid"]}), Value(state.tree));
    }
  }
}

// A state that holds more than the limit (written before there was one)
// starts; what needs the whole tree is refused naming the keys to remove;
// writes that do not grow it are served, so those keys can go; then tasks
// start again, and a checkpoint makes the newest snapshot one that fits.
TEST_F(TreeLimit, AStateTooLargeBeforeTheLimitStartsAndNamesItsLargestKeys) {
  const std::string path = (dir / "state").string();
  const std::string big1(300000, '1');
  const std::string junk(200000, 'j');
  std::int64_t old_task = 0;
  {
    limit.set(std::size_t{64} << 20);
    auto core = std::make_shared<ServerCore>(base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}}).as_dict());
    core->persist(path);
    core->call("update", {Value("big1"), Value(big1)});
    core->call("update", {Value("Q0.junk"), base::list({Value(junk)})});
    old_task = core->call("task_begin", {Value("T"), Value("iq"), Value(1)})["tid"].as_int();
  }
  limit.set(400000);
  auto core = std::make_shared<ServerCore>();
  core->persist(path);
  const std::size_t tree = core->state().tree_bytes;
  const std::string keys = "'big1' (300002 bytes), 'Q0.junk' (200004 bytes)";
  const std::string too_large = "the configuration tree takes " + std::to_string(tree) + " bytes, more than the " +
                                std::to_string(400000 - 1026) +
                                " bytes that a task's start can carry of it (RAZUD_MAX_ANSWER_BYTES, 400000 bytes, "
                                "less 1026 for the chip, the instrument settings and the rest of the answer); "
                                "remove its largest keys: " + keys;
  test_support::expect_error<base::ValueError>(
      [&] { core->call("task_begin", {Value("T"), Value("iq"), Value(1)}); }, "task_begin(): " + too_large);
  test_support::expect_error<base::ValueError>([&] { core->call("checkpoint"); }, "checkpoint(): " + too_large);
  test_support::expect_error<base::ValueError>([&] { core->call("query", {Value(".")}); }, "query(): " + too_large);
  test_support::expect_error<base::ValueError>(
      [&] { core->call("snapshot", {Value(old_task)}); },
      "snapshot(): the tree of snapshot " + std::to_string(old_task) + " takes " + std::to_string(tree) +
          " bytes, more than the " + std::to_string(400000 - 1024) +
          " bytes that an answer can carry of it (RAZUD_MAX_ANSWER_BYTES, 400000 bytes, less 1024 for the rest of "
          "the answer); its largest keys: " + keys +
          "; remove them from the configuration tree and store a checkpoint (checkpoint()), whose tree the "
          "experiments then read as the newest snapshot");
  // Reads of single keys and writes that do not grow it are served.
  EXPECT_EQ(core->call("query", {Value("Q0.f01")}), Value(4.5e9));
  EXPECT_EQ(core->call("query", {Value("big1")}), Value(big1));
  core->call("update", {Value("Q0.f01"), Value(4.6e9)});
  EXPECT_THROW(core->call("update", {Value("Q0.more"), Value(1)}), base::ValueError);
  core->call("delete", {Value("big1")});
  core->call("delete", {Value("Q0.junk")});
  const std::int64_t tid = core->call("task_begin", {Value("T"), Value("iq"), Value(1)})["tid"].as_int();
  EXPECT_GT(tid, old_task);
  EXPECT_EQ(core->call("snapshot", {Value(tid)}), base::dict({{"Q0", base::dict({{"f01", 4.6e9}})}}));
  EXPECT_THROW(core->call("snapshot", {Value(old_task)}), base::ValueError);
}

}  // namespace
