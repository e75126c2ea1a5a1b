// The settings a task writes as it starts stand only if the task finishes:
// a start that is refused, a task that fails or is cancelled, and a client
// that gives up on its start leave the tree as they found it, but for what
// other clients wrote meanwhile.
#include "fixture.hpp"
#include "platform/razud/put_back.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/state.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using platform::razud::ServerCore;
using platform::razud::Session;

Value literal(const char* text) { return base::literal_eval(text); }

// Writes `settings` over `tree` as one batch, then `meanwhile` as another
// client would ([key, value] an update, [key] a delete), then puts the
// settings back: the tree as it is then.
std::string put_back_over(const char* tree, const char* settings, const char* meanwhile) {
  platform::razud::State s;
  s.tree = literal(tree).as_dict();
  const Value pairs = literal(settings);
  const auto steps = platform::razud::put_back::of(s.tree, pairs.as_list());
  platform::razud::apply(s, base::dict({{"op", "batchup"}, {"pairs", pairs}}));
  const Value writes = literal(meanwhile);
  for (const Value& w : writes.items()) {
    const Value& key = w.items()[0];
    platform::razud::apply(s, w.items().size() == 2 ? base::dict({{"op", "update"}, {"key", key}, {"value", w.items()[1]}})
                                                    : base::dict({{"op", "delete"}, {"key", key}}));
  }
  platform::razud::put_back::put_back(s.tree, steps, [&](Value c) { platform::razud::apply(s, c); });
  return Value(s.tree).repr();
}

TEST(PutBack, EachKeyTheSettingsStillHoldGetsBackWhatItHeldAndOtherWritesStay) {
  const struct {
    const char* name;
    const char* tree;
    const char* settings;
    const char* meanwhile;
    const char* after;  // None: the tree as it was
  } cases[] = {
      {"values of their own kind, in their places", "{'g': {'a': 0.0, 'b': 'x', 'c': False}}",
       "[['g.b', 'y'], ['g.a', 0], ['g.c', 0]]", "[]", nullptr},
      {"keys that held nothing go, with the mappings their writes made",
       "{'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}, 'x': 1}",
       "[['gate.R.Q1.params.shape', 'coshPulse'], ['gate.R.Q1.params.delta', 0], ['gate.R.Q0.params.beta', 0], "
       "['new.a.b', 1]]",
       "[]", nullptr},
      {"a key written twice", "{'k': 1}", "[['k', 2], ['k', 3]]", "[]", nullptr},
      {"a key that held nothing, written twice", "{'j': 1}", "[['k.x', 2], ['k.x', 3]]", "[]", nullptr},
      {"a key written below an earlier one", "{'a': {'x': 1}}", "[['a', {'y': 2}], ['a.z', 3], ['a.y', 4]]", "[]",
       nullptr},
      {"a key written above an earlier one", "{'a': {'x': 1}}", "[['a.x', 2], ['a.w', 0], ['a', 5]]", "[]", nullptr},
      {"a mapping written into one that was made", "{}", "[['a.b', {}], ['a.b.c', 1]]", "[]", nullptr},
      {"another client's write of a key stays", "{'g': {'a': 1, 'b': 2}}", "[['g.a', 10], ['g.b', 20]]",
       "[['g.a', 11]]", "{'g': {'a': 11, 'b': 2}}"},
      {"the same number of another kind is another client's write", "{'g': {'a': 1, 'b': 1}}",
       "[['g.a', 0], ['g.b', 1.0]]", "[['g.a', 0.0], ['g.b', True]]", "{'g': {'a': 0.0, 'b': True}}"},
      {"a key another client removed stays removed", "{'g': {'a': 1, 'b': 2}}", "[['g.a', 3], ['g.b', 4]]",
       "[['g.a']]", "{'g': {'b': 2}}"},
      {"a made mapping that another client wrote into keeps that write alone", "{'gate': {'R': {}}}",
       "[['gate.R.Q1.params.shape', 'c'], ['gate.R.Q1.params.delta', 0]]", "[['gate.R.Q1.params.amp', 0.3]]",
       "{'gate': {'R': {'Q1': {'params': {'amp': 0.3}}}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put_back_over(c.tree, c.settings, c.meanwhile), c.after ? std::string(c.after) : literal(c.tree).repr());
  }
}

// A chip's gates, one of them without an "R" entry, and a restore hook
// that cannot be written (Q1's waveform is a number).
class TaskSettings : public ::testing::Test {
 protected:
  TaskSettings()
      : core(std::make_shared<ServerCore>(
            literal("{'gate': {'R': {'Q0': {'params': {'shape': 'cosPulse', 'delta': 0.0, 'amp': 0.5}}}}, "
                    "'Q1': {'waveform': 5}}")
                .as_dict(),
            platform::razud::ServerOptions{true})) {}

  Value start(Session& session, const Value& hooks = base::List{}) {
    return core->call("task_begin",
                      {Value("Rabi"), Value("iq_avg"), Value(8), hooks, Value(), Value(), settings}, {}, session);
  }
  Value start(const Value& hooks = base::List{}) { return start(session, hooks); }
  void end(const Value& tid, const char* status) {
    core->call("task_end", {tid, base::List{}, Value(status), Value(""),
                            std::string(status) == "finished" ? Value(base::Dict{}) : Value()});
  }
  std::string whole_tree() { return core->call("query", {Value(".")}).repr(); }

  const Value settings = literal(
      "[['gate.R.Q0.params.shape', 'coshPulse'], ['gate.R.Q0.params.delta', 0], ['gate.R.Q0.params.buffer', 3e-08], "
      "['gate.R.Q1.params.shape', 'coshPulse'], ['gate.R.Q1.params.delta', 0], ['gate.R.Q1.params.buffer', 3e-08]]");
  std::shared_ptr<ServerCore> core;
  Session session;
};

TEST_F(TaskSettings, ATaskThatDoesNotFinishLeavesTheTreeAsItFoundIt) {
  const struct {
    const char* way;
    std::function<void()> run;
  } ways[] = {
      {"its start is refused",
       [this] {
         test_support::expect_error_containing<base::TypeError>(
             [&] { start(literal("[['Q1.waveform.Z', 'zero()']]")); }, "'Q1.waveform'");
       }},
      {"it fails", [this] { end(start()["tid"], "failed"); }},
      {"it ends cancelled", [this] { end(start()["tid"], "cancelled"); }},
      {"it is cancelled by a request, and then ends",
       [this] {
         const Value tid = start()["tid"];
         const std::string started = whole_tree();
         core->call("cancel", {tid});
         EXPECT_NE(whole_tree(), started);  // at once
         end(tid, "cancelled");
       }},
      {"its client closes the link before it hears of the start",
       [this] {
         start();
         core->link_closed(session);
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    const std::string before = whole_tree();
    const Value id = core->call("tree_id");
    w.run();
    EXPECT_EQ(whole_tree(), before);
    EXPECT_EQ(core->call("tree_id"), id);
  }
  // A task that finishes keeps them.
  end(start()["tid"], "finished");
  EXPECT_EQ(core->call("query", {Value("gate.R.Q1")}).repr(),
            "{'params': {'shape': 'coshPulse', 'delta': 0, 'buffer': 3e-08}}");
  EXPECT_EQ(core->call("query", {Value("gate.R.Q0.params")}).repr(),
            "{'shape': 'coshPulse', 'delta': 0, 'amp': 0.5, 'buffer': 3e-08}");
}

// Another client writes meanwhile: its writes stand, keys the task wrote
// included, and the task's other keys are put back.
TEST_F(TaskSettings, WhatAnotherClientWritesWhileTheTaskRunsStays) {
  const Value tid = start()["tid"];
  core->call("update", {Value("gate.R.Q0.params.shape"), Value("gaussian")});
  core->call("update", {Value("gate.R.Q1.params.amp"), Value(0.3)});
  core->call("update", {Value("gate.R.Q1.params.delta"), Value(0.0)});
  core->call("update", {Value("measure.x"), Value(1)});
  end(tid, "failed");
  EXPECT_EQ(core->call("query", {Value("gate")}).repr(),
            "{'R': {'Q0': {'params': {'shape': 'gaussian', 'delta': 0.0, 'amp': 0.5}}, "
            "'Q1': {'params': {'delta': 0.0, 'amp': 0.3}}}}");
  EXPECT_EQ(core->call("query", {Value("measure.x")}), Value(1));
}

}  // namespace
