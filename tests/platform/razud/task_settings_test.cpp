// The settings a task starts with are its own until it finishes: its tree
// holds them, the configuration tree takes them in the write that stores
// its record, and a task that does not finish (its start refused, failed,
// cancelled, its client gone, ended by a restart) never writes them.
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/gcc12_restrict.hpp"
#include "base/literal.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/state.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::ServerCore;
using platform::razud::Session;

Value literal(const char* text) { return base::literal_eval(text); }

// The key "<c><i>" ("e3"), made without GCC 12's false -Wrestrict.
Value numbered(char c, int i) {
  std::string key = std::to_string(i);
  key.insert(key.begin(), c);
  return Value(std::move(key));
}

Value start(ServerCore& core, Session& session, const Value& settings, const Value& hooks = base::List{}) {
  return core.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(8), hooks, Value(), Value(), settings}, {},
                   session);
}

Value end(ServerCore& core, Session& session, const Value& tid, const std::string& status) {
  return core.call("task_end", {tid, base::List{}, Value(status), Value(""),
                                status == "finished" ? Value(base::Dict{}) : Value()},
                   {}, session);
}

class TaskSettings : public ::testing::Test {
 protected:
  TaskSettings() {
    dir = fs::temp_directory_path() / ("razud-task-settings-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TaskSettings() override { fs::remove_all(dir); }

  // A server on the state `name` (made from `seed` when new).
  std::shared_ptr<ServerCore> open(const std::string& name, base::Dict seed = {}) {
    auto core = std::make_shared<ServerCore>(std::move(seed), platform::razud::ServerOptions{true});
    core->persist((dir / name).string());
    return core;
  }

  fs::path dir;
};

// Two tasks, A and B, and another client, in every order that matters. The
// steps: "A" starts A with its settings; "A.f", "A.x", "A.c" end it
// finished, failed or cancelled; "A.q" has another client cancel it;
// "A.l" closes its link before its client heard of its start; "u=V" has
// another client update g.k to V; "R" restarts the server on its state.
TEST_F(TaskSettings, EveryOrderOfStartsEndsAndWritesLeavesTheTreeAsTheFinishedTasksWroteIt) {
  const char* seed = "{'g': {'k': 'cosPulse', 'j': 0}, 'x': 1}";
  const char* one = "[['g.k', 'coshPulse'], ['g.n.m', 1]]";  // A: a key that held nothing, with its mapping
  const char* same = "[['g.k', 'coshPulse']]";
  const char* other = "[['g.k', 'gaussian']]";
  const char* as_found = "{'k': 'cosPulse', 'j': 0}";
  const char* a_wrote = "{'k': 'coshPulse', 'j': 0, 'n': {'m': 1}}";
  const struct {
    const char* name;
    const char* b;  // B's settings
    const char* steps;
    const char* after;  // g
  } rows[] = {
      // Two starts of one value.
      {"B finishes, then A is cancelled", same, "A B B.f A.c", "{'k': 'coshPulse', 'j': 0}"},
      {"A is cancelled, then B finishes", same, "A B A.c B.f", "{'k': 'coshPulse', 'j': 0}"},
      {"A finishes, then B fails", same, "A B A.f B.x", a_wrote},
      {"both fail, in start order", same, "A B A.x B.x", as_found},
      {"both fail, the latest first", same, "A B B.x A.x", as_found},
      // Two starts of two values.
      {"two values, both fail in start order", other, "A B A.x B.x", as_found},
      {"two values, B finishes, then A fails", other, "A B B.f A.x", "{'k': 'gaussian', 'j': 0}"},
      {"two values, A finishes, then B is cancelled", other, "A B A.f B.c", a_wrote},
      {"two values, both finish, A last", other, "A B B.f A.f", a_wrote},
      {"two values, both finish, B last", other, "A B A.f B.f", "{'k': 'gaussian', 'j': 0, 'n': {'m': 1}}"},
      {"two values, B finishes, then A's client goes", other, "A B B.f A.l", "{'k': 'gaussian', 'j': 0}"},
      {"two values, A is cancelled by a request, B finishes, A ends", other, "A B A.q B.f A.c",
       "{'k': 'gaussian', 'j': 0}"},
      // A start and another client's update.
      {"an update while A runs, A cancelled", other, "A u='other' A.c", "{'k': 'other', 'j': 0}"},
      {"an update of A's own value while A runs, A cancelled", other, "A u='coshPulse' A.c",
       "{'k': 'coshPulse', 'j': 0}"},
      {"an update while A runs, A failed", other, "A u='other' A.x", "{'k': 'other', 'j': 0}"},
      {"an update while A runs, A finished: its settings are written as it ends", other, "A u='other' A.f",
       a_wrote},
      {"an update after A finished", other, "A A.f u='other'", "{'k': 'other', 'j': 0, 'n': {'m': 1}}"},
      {"A's client goes before it heard of the start", other, "A A.l", as_found},
      // A restart.
      {"a restart while A runs", other, "A R", as_found},
      {"a restart while A runs, after B finished", other, "A B B.f R", "{'k': 'gaussian', 'j': 0}"},
      {"a restart while B runs, after A finished", other, "A B A.f R", a_wrote},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string state = "state" + std::to_string(n++);
    auto core = open(state, literal(seed).as_dict());
    std::map<char, Session> sessions;
    std::map<char, Value> tids;
    Session others;
    std::istringstream steps(row.steps);
    for (std::string step; steps >> step;) {
      if (step == "R") {
        core.reset();
        core = open(state);
      } else if (step.starts_with("u=")) {
        core->call("update", {Value("g.k"), literal(step.c_str() + 2)}, {}, others);
      } else if (step.size() == 1) {
        tids[step[0]] = start(*core, sessions[step[0]], literal(step[0] == 'A' ? one : row.b))["tid"];
      } else {
        const char who = step[0];
        Session& s = sessions[who];
        switch (step[2]) {
          case 'f': end(*core, s, tids[who], "finished"); break;
          case 'x': end(*core, s, tids[who], "failed"); break;
          case 'c': end(*core, s, tids[who], "cancelled"); break;
          case 'q': core->call("cancel", {tids[who]}, {}, others); break;
          case 'l': core->link_closed(s); break;
          default: FAIL() << step;
        }
      }
    }
    EXPECT_EQ(core->call("query", {Value("g")}).repr(), row.after) << row.steps;
    EXPECT_EQ(core->call("query", {Value("x")}), Value(1));
    // What the server holds for the tasks still running is all it holds.
    core.reset();
    EXPECT_EQ(open(state)->call("query", {Value("g")}).repr(), row.after) << "after a restart";
  }
}

// Twenty starts that each write ref.u, all cancelled, leave it as it was.
TEST_F(TaskSettings, ManyTasksThatDoNotFinishLeaveTheValueTheyAllWrote) {
  auto core = open("state", literal("{'ref': {'u': 'old'}}").as_dict());
  std::vector<std::pair<Session, Value>> tasks(20);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string v = "new" + std::to_string(i);
    tasks[i].second = start(*core, tasks[i].first, base::list({base::list({"ref.u", v})}))["tid"];
  }
  for (std::size_t i : {3, 12, 0, 17, 19, 5}) end(*core, tasks[i].first, tasks[i].second, "cancelled");
  for (auto& [session, tid] : tasks) {
    if (core->call("task_status", {tid})["status"] == Value("running")) end(*core, session, tid, "cancelled");
  }
  EXPECT_EQ(core->call("query", {Value("ref.u")}), Value("old"));
}

// The task's own tree holds its settings under the hooks: its start answers
// it, with its id, and stores it as its snapshot, while the configuration
// tree takes the hooks alone until the task finishes.
TEST_F(TaskSettings, TheTaskStartsOnItsOwnTree) {
  auto core = open("state", literal("{'g': {'k': 'cosPulse'}, 'Q0': {'waveform': {'Z': 'x'}}}").as_dict());
  Session s;
  const Value settings = literal("[['g.k', 'coshPulse'], ['Q0.waveform.Z', 'settings']]");
  const Value hooks = literal("[['Q0.waveform.Z', 'zero()']]");
  const Value started = start(*core, s, settings, hooks);
  const char* own = "{'g': {'k': 'coshPulse'}, 'Q0': {'waveform': {'Z': 'zero()'}}}";
  EXPECT_EQ(started["tree"].repr(), own);
  EXPECT_EQ(core->call("snapshot", {started["tid"]}).repr(), own);
  EXPECT_EQ(core->call("query", {Value(".")}).repr(), "{'g': {'k': 'cosPulse'}, 'Q0': {'waveform': {'Z': 'zero()'}}}");
  EXPECT_NE(started["tree_id"], core->call("tree_id"));
  // A start that names the tree it holds is not sent it again.
  Session again;
  const Value second = core->call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(8), hooks, Value(),
                                                 started["tree_id"], settings},
                                  {}, again);
  EXPECT_EQ(second.as_dict().find_text("tree"), nullptr);
  EXPECT_EQ(second["tree_id"], started["tree_id"]);
  // Its end writes them, and then its after-hooks (here its restore hooks).
  core->call("task_end", {started["tid"], hooks, Value("finished"), Value(""), Value(base::Dict{})}, {}, s);
  EXPECT_EQ(core->call("query", {Value(".")}).repr(), own);
  EXPECT_EQ(core->call("tree_id"), started["tree_id"]);
}

// Settings refused as they would be written leave nothing: no task, no
// write, and the texts that a batchup of them would answer.
TEST_F(TaskSettings, ARefusedStartWritesNothing) {
  auto core = open("state", literal("{'g': {'k': 'cosPulse'}, 'Q1': {'waveform': 5}}").as_dict());
  Session s;
  const std::string before = core->call("query", {Value(".")}).repr();
  test_support::expect_error<base::TypeError>(
      [&] { start(*core, s, literal("[['g.k', 'coshPulse'], ['Q1.waveform.Z', 1]]")); },
      "cannot write 'Q1.waveform.Z': 'Q1.waveform' holds an integer, not a mapping");
  test_support::expect_error_containing<base::TypeError>(
      [&] { start(*core, s, literal("[['g.k', 'coshPulse']]"), literal("[['Q1.waveform.Z', 'zero()']]")); },
      "'Q1.waveform'");
  test_support::expect_error<base::TypeError>([&] { start(*core, s, literal("[[1, 'coshPulse']]")); },
                                              "batchup: keys must be texts, not int");
  EXPECT_EQ(core->call("query", {Value(".")}).repr(), before);
  EXPECT_THROW(core->call("task_status", {Value(1)}), base::KeyError);
}

// Running tasks' settings keep their room in the tree: a write that would
// take it is refused, naming them, and so is a start whose settings find
// none; so a task that finishes always has room for them.
TEST_F(TaskSettings, RunningTasksSettingsKeepTheirRoom) {
  platform::razud::ServerOptions options{true};
  options.max_answer_bytes = 4096;
  options.max_tree_entries = 40;
  auto core = std::make_shared<ServerCore>(literal("{'g': {'k': 'cosPulse'}}").as_dict(), options);
  Session a;
  const std::string v(500, 'a');
  const Value tid = start(*core, a, base::list({base::list({"g.big.a", v})}))["tid"];
  // 2600 bytes fit beside the tree, but not beside the room A keeps.
  test_support::expect_error<base::ValueError>(
      [&] { core->call("update", {Value("h"), Value(std::string(2600, 'b'))}); },
      "update(): the value of 'h' takes 2602 bytes; with it the configuration tree would take 2629 bytes, more than "
      "the 2527 bytes that a task's start can carry of it (RAZUD_MAX_ANSWER_BYTES, 4096 bytes, less 1569 for the "
      "chip, the instrument settings, the settings of running tasks and the rest of the answer); nothing was "
      "stored");
  // Entries too: the value fits beside the tree's two, but not beside A's three.
  base::Dict many;
  KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
  for (int i = 0; i < 36; ++i) many.set(Value("e" + std::to_string(i)), Value(i));
  KV_GCC12_FALSE_RESTRICT_END
  test_support::expect_error<base::ValueError>([&] { core->call("update", {Value("e"), Value(many)}); },
                                               "update(): the value of 'e' holds 36 entries of mappings; with it the "
                                               "configuration tree, the instrument settings and the settings of "
                                               "running tasks would hold 42, more than the 40 that they may hold "
                                               "together (RAZUD_MAX_TREE_ENTRIES); nothing was stored");
  // A start whose settings write over what the tree holds grows it by
  // nothing now, and still needs their room for when it finishes.
  core->call("update", {Value("w"), Value(std::string(1500, 'w'))});
  Session b;
  test_support::expect_error<base::ValueError>(
      [&] { start(*core, b, base::list({base::list({"w", std::string(1500, 'c')})})); },
      "task_begin(): its settings keep room for when the task finishes, 1509 bytes; with it the configuration tree "
      "would take 3038 bytes, more than the 2527 bytes that a task's start can carry of it (RAZUD_MAX_ANSWER_BYTES, "
      "4096 bytes, less 1569 for the chip, the instrument settings, the settings of running tasks and the rest of "
      "the answer); nothing was stored");
  core->call("delete", {Value("w")});
  EXPECT_EQ(end(*core, a, tid, "finished"), Value(1));
  EXPECT_EQ(core->call("query", {Value("g.big.a")}), Value(v));
  // Its room is given back as the task ends, whatever its end.
  Session c;
  end(*core, c, start(*core, c, base::list({base::list({"g.big.b", v})}))["tid"], "failed");
  core->call("update", {Value("h"), Value(std::string(2400, 'b'))});
}

// A finished task whose settings can no longer be written (another client
// made a key on their way hold a value that is not a mapping) stores its
// record and after-hooks all the same; the other client's write stands.
TEST_F(TaskSettings, AFinishedTaskWhoseSettingsCannotBeWrittenStoresItsRecord) {
  auto core = open("state", literal("{'gate': {'R': {'Q0': {'shape': 'cosPulse'}}}, 'w': 0}").as_dict());
  Session a;
  const Value tid = start(*core, a, literal("[['gate.R.Q0.shape', 'coshPulse']]"))["tid"];
  core->call("update", {Value("gate.R"), Value(5)});
  EXPECT_EQ(core->call("task_end", {tid, literal("[['w', 1]]"), Value("finished"), Value(""), Value(base::Dict{})},
                       {}, a),
            Value(1));
  EXPECT_EQ(core->call("query", {Value(".")}).repr(), "{'gate': {'R': 5}, 'w': 1}");
  EXPECT_EQ(core->call("task_status", {tid})["status"], Value("finished"));
}

// A start with many settings and its end hold the server no longer than a
// batchup of the same pairs: a one-key query from another client beside
// each waits about as long (the bound only tells time that grows with the
// square of the pairs from time that grows with them).
TEST_F(TaskSettings, AStartWithManySettingsAndItsEndHoldOtherClientsNoLongerThanABatchup) {
  constexpr int kPairs = 40000;
  base::List pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(base::list({Value("s.k" + std::to_string(i)), Value("value " + std::to_string(i))}));
  }
  const Value settings(pairs);
  auto core = open("state", literal("{'q': 1}").as_dict());
  // The longest a query waits while `call` runs on another thread.
  const auto longest_query_beside = [&](const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      call();
      done = true;
    });
    double longest = 0;
    Session querying;
    do {
      const auto t0 = std::chrono::steady_clock::now();
      core->call("query", {Value("q")}, {}, querying);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    } while (!done);
    t.join();
    return longest;
  };
  Session s;
  Value tid;
  const double beside_start = longest_query_beside([&] { tid = start(*core, s, settings)["tid"]; });
  const double beside_failed_end = longest_query_beside([&] { end(*core, s, tid, "failed"); });
  const double beside_finished_end = longest_query_beside([&] {
    tid = start(*core, s, settings)["tid"];
    end(*core, s, tid, "finished");
  });
  core->call("delete", {Value("s")});
  const double beside_batchup = longest_query_beside([&] { core->call("batchup", {settings}); });
  const double bound = 10 * beside_batchup + kvtest::scaled(2);
  EXPECT_LT(beside_start, bound) << "a batchup: " << beside_batchup << " s";
  EXPECT_LT(beside_failed_end, bound) << "a batchup: " << beside_batchup << " s";
  EXPECT_LT(beside_finished_end, bound) << "a batchup: " << beside_batchup << " s";
  EXPECT_EQ(core->call("query", {Value("s.k39999")}), Value("value 39999"));
}


// The tree a start's settings and hooks make for it is written on the tree
// itself and put back: the state is left as it was, down to the order of
// its keys and its counts, however the writes and their use end.
TEST(StartTree, IsWrittenOnTheTreeAndPutBackAsItWas) {
  using platform::razud::State;
  struct Case {
    const char* name;
    const char* settings;
    const char* hooks;
    const char* seen;  // the tree given to its use; none: the writes are refused
  };
  const Case cases[] = {
      {"over keys there", "[['g.k', 'coshPulse'], ['g.n', 2]]", "[]",
       "{'g': {'k': 'coshPulse', 'n': 2, 'm': {'a': 1}}, 'w': [1, 2], 'z': 0}"},
      {"new keys and mappings", "[['g.m.b', 2], ['h.i.j', 3], ['g.p', {}]]", "[['h.i.l', 4]]",
       "{'g': {'k': 'cosPulse', 'n': 1, 'm': {'a': 1, 'b': 2}, 'p': {}}, 'w': [1, 2], 'z': 0, "
       "'h': {'i': {'j': 3, 'l': 4}}}"},
      {"a mapping replaced, then written into", "[['g.m', 5], ['g', {'x': 1}], ['g.y.z', 2]]", "[['g.x', 6]]",
       "{'g': {'x': 6, 'y': {'z': 2}}, 'w': [1, 2], 'z': 0}"},
      {"a hook over a setting", "[['z', 1]]", "[['z', 2], ['w', None]]",
       "{'g': {'k': 'cosPulse', 'n': 1, 'm': {'a': 1}}, 'w': None, 'z': 2}"},
      {"a hook refused after the settings", "[['g.k', 'x'], ['n.o', 1]]", "[['g.k.q', 1]]", nullptr},
      {"a setting refused after others", "[['g.k', 'x'], ['n.o', 1], ['w.q', 1]]", "[]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.tree = literal("{'g': {'k': 'cosPulse', 'n': 1, 'm': {'a': 1}}, 'w': [1, 2], 'z': 0}").as_dict();
    // Large enough for its keys to be found through their index.
    for (int i = 0; i < 12; ++i) s.tree.set(numbered('e', i), Value(i));
    platform::razud::recount(s);
    const State before = s;
    std::string seen;
    const auto use = [&](const State& t) {
      base::Dict shown = t.tree;
      for (int i = 0; i < 12; ++i) shown.erase(numbered('e', i));
      seen = Value(shown).repr();
      State counted = t;
      platform::razud::recount(counted);
      EXPECT_EQ(t.tree_bytes, counted.tree_bytes);
      EXPECT_EQ(t.tree_entries, counted.tree_entries);
    };
    const auto same_as_before = [&] {
      EXPECT_EQ(Value(s.tree).repr(), Value(before.tree).repr());
      EXPECT_EQ(s.tree_bytes, before.tree_bytes);
      EXPECT_EQ(s.tree_entries, before.tree_entries);
      EXPECT_EQ(s.tree_changes, before.tree_changes);
      // Its keys are found as before.
      EXPECT_EQ(s.tree.find_text("e11")->repr(), "11");
      EXPECT_EQ(s.tree.find_text("h"), nullptr);
    };
    if (c.seen) {
      platform::razud::with_written(s, literal(c.settings), literal(c.hooks), {}, use);
      EXPECT_EQ(seen, c.seen);
      same_as_before();
      // And so when its use raises.
      EXPECT_THROW(platform::razud::with_written(s, literal(c.settings), literal(c.hooks), {},
                                                 [](const State&) { throw base::RuntimeError("use"); }),
                   base::RuntimeError);
    } else {
      EXPECT_THROW(platform::razud::with_written(s, literal(c.settings), literal(c.hooks), {}, use),
                   base::TypeError);
      EXPECT_EQ(seen, "");
    }
    same_as_before();
  }
}

// Writing a start's few settings for its tree takes what a batchup of them
// takes, whatever the tree holds beside them: no copy of the tree is made
// (one of a million entries held every other client some 1.6 s).
TEST(StartTree, CostsWhatItsSettingsCostNotWhatTheTreeHolds) {
  using platform::razud::State;
  State s;
  for (int i = 0; i < 250000; ++i) {
    s.tree.set(numbered('m', i), base::dict({{"a", 1}, {"b", 2}, {"c", 3}}));
  }
  s.tree.set(Value("gate"), literal("{'R': {'Q0': {'params': {'shape': 'cosPulse', 'delta': 1, 'alpha': 0.5}}}}"));
  platform::razud::recount(s);
  const Value settings = literal(
      "[['gate.R.Q0.params.shape', 'coshPulse'], ['gate.R.Q0.params.delta', 0], ['gate.R.Q0.params.alpha', 0], "
      "['gate.R.Q0.params.buffer', 3e-8]]");
  const auto seconds = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double written = 0;
  for (int i = 0; i < 3; ++i) {
    written += seconds([&] {
      platform::razud::with_written(s, Value(settings), base::List{}, {}, [](const State& t) {
        EXPECT_EQ(t.tree.find_text("gate")->repr(),
                  "{'R': {'Q0': {'params': {'shape': 'coshPulse', 'delta': 0, 'alpha': 0, 'buffer': 3e-08}}}}");
      });
    });
  }
  const double batchup = seconds([&] {
    for (int i = 0; i < 3; ++i) {
      platform::razud::apply(s, base::dict({{"op", "batchup"}, {"pairs", settings}}));
    }
  });
  EXPECT_LT(written, 10 * batchup + kvtest::scaled(0.05)) << "a batchup: " << batchup << " s";
}

}  // namespace
