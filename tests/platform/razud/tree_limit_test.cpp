// The configuration tree is held to what an answer may carry: its size is
// kept change by change, a write beyond the limit is refused by name before
// anything of it is stored, and a state that holds more (written before the
// limit) starts and says which keys to remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree_size.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::ServerCore;
using platform::razud::State;
namespace wire = platform::razud::wire;

// The answer limit of a test, put back when it ends.
class AnswerLimit {
 public:
  explicit AnswerLimit(std::size_t n) : saved_(platform::razud::max_answer_bytes()) {
    platform::razud::set_max_answer_bytes(n);
  }
  ~AnswerLimit() { platform::razud::set_max_answer_bytes(saved_); }
  void set(std::size_t n) const { platform::razud::set_max_answer_bytes(n); }

 private:
  std::size_t saved_;
};

void expect_sizes_kept(const State& s) {
  EXPECT_EQ(s.tree_bytes, wire::encode(Value(s.tree)).size()) << Value(s.tree).repr();
  EXPECT_EQ(s.instrument_bytes, wire::encode(Value(s.instruments)).size()) << Value(s.instruments).repr();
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
