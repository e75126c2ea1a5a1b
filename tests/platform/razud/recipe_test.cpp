// Recipes and tasks: sweeps, hooks, compile contexts, records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
namespace app = platform::razud::app;
using razud_test::InProcessServer;

base::Dict small_tree() {
  return base::dict({{"Q0", base::dict({{"qubit", base::dict({{"f01", 4.5e9}, {"fr", 6.5e9}})},
                                        {"waveform", base::dict({{"Z", "square(1)"}})}})},
                     {"gate", base::dict({{"Measure", base::dict({{"Q0", base::dict({{"params",
                                 base::dict({{"frequency", 6.5e9}, {"amp", 0.1}})}})}})}})},
                     {"measure", base::dict({{"all_qubits", base::list({"Q0"})}})}})
      .as_dict();
}

// A readout of Q0 on classical bit 0.
Value read_q0() { return base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})}); }

class Recipes : public ::testing::Test {
 protected:
  Recipes() : server(small_tree()) {
    app::Recipe::before_the_task.clear();
    app::Recipe::after_the_task.clear();
  }
  ~Recipes() override {
    app::Recipe::before_the_task.clear();
    app::Recipe::after_the_task.clear();
  }
  InProcessServer server;
};

TEST_F(Recipes, TwoAxesOfThreeAndFourCallTheBuilderTwelveTimesFirstItemOutermost) {
  std::vector<base::Dict> calls;
  app::Recipe r("Rabi", "iq_avg", 16);
  r.circuit = [&](const base::Dict& args, const base::Context&) {
    calls.push_back(args);
    return read_q0();
  };
  r["qubits"] = base::tuple({"Q0"});
  r["qubits_read"] = r["qubits"];
  r["drive_amp"] = base::list({0.1, 0.2, 0.3});
  r["delay"] = base::Array::real({0.0, 1e-6, 2e-6, 3e-6});
  r["width"] = 3e-8;
  app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}, .plot = true});
  t.bar(1);

  ASSERT_EQ(calls.size(), 12u);
  const double amps[] = {0.1, 0.2, 0.3};
  const double delays[] = {0.0, 1e-6, 2e-6, 3e-6};
  for (std::size_t i = 0; i < 12; ++i) {
    const base::Dict& a = calls[i];
    EXPECT_EQ(a.at(Value("drive_amp")), Value(amps[i / 4])) << i;
    EXPECT_EQ(a.at(Value("delay")), Value(delays[i % 4])) << i;
    EXPECT_EQ(a.at(Value("qubits")).repr(), "('Q0',)");
    EXPECT_EQ(a.at(Value("qubits_read")).repr(), "('Q0',)");
    EXPECT_EQ(a.at(Value("width")), Value(3e-8));
  }
  EXPECT_EQ(Value(calls[0]).repr().substr(0, 30), "{'qubits': ('Q0',), 'qubits_re");

  const Value record = app::get_data_by_rid(t.rid());
  EXPECT_EQ(record["rid"], Value(t.rid()));
  EXPECT_EQ(record["tid"], Value(t.tid()));
  EXPECT_EQ(record["meta"]["axis"].as_dict().size(), 2u);
  EXPECT_EQ(record["meta"]["axis"]["drive_amp"]["def"].repr(), "[0.1, 0.2, 0.3]");
  EXPECT_TRUE(record["meta"]["axis"]["delay"]["def"].is_array());
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0',), 'qubits_read': ('Q0',), 'width': 3e-08, 'signal': 'iq_avg'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{'qubits_read': 'qubits'}");
  const base::Array& data = record["data"]["iq_avg"].as_array();
  EXPECT_EQ(data.shape, (std::vector<std::size_t>{3, 4, 1}));
  EXPECT_EQ(data.dtype(), base::Array::Dtype::Complex);
  EXPECT_EQ(t.result().repr(), record["data"].repr());
  EXPECT_EQ(t.status(), "finished");
  EXPECT_EQ(t.progress(), 12u);
}

TEST_F(Recipes, ItemsReadBackAndLinksFollowTheirItem) {
  app::Recipe r("T");
  r["qubits"] = base::tuple({"Q0", "Q1"});
  r["qubits_read"] = r["qubits"];
  EXPECT_EQ(r.get("qubits_read").repr(), "('Q0', 'Q1')");
  Value v = r["qubits"];
  EXPECT_EQ(v.size(), 2u);
  r["qubits"] = base::tuple({"Q2"});
  EXPECT_EQ(r.get("qubits_read").repr(), "('Q2',)");
  r["qubits_read"] = base::tuple({"Q3"});  // a value replaces the link
  r["qubits"] = base::tuple({"Q4"});
  EXPECT_EQ(r.get("qubits_read").repr(), "('Q3',)");

  EXPECT_THROW(r.get("nothing"), base::KeyError);
  EXPECT_THROW(r["a"] = r["nothing"], base::KeyError);
  r["b"] = r["qubits"];
  EXPECT_THROW(r["qubits"] = r["b"], base::ValueError);  // would follow itself
  EXPECT_EQ(r.item_names(), (std::vector<std::string>{"qubits", "qubits_read", "b"}));
}

TEST_F(Recipes, TheContextReadsTheTreeAsItWasAtTaskStartAndNamesMissingKeys) {
  std::vector<std::uint64_t> serials;
  std::vector<Value> seen;
  app::Recipe r("Ctx", "iq_avg", 1);
  r.circuit = [&](const base::Dict&, const base::Context& ctx) {
    serials.push_back(ctx.serial());
    seen.push_back(ctx.query("Q0.qubit.f01"));
    app::s.update("Q0.qubit.f01", 1.0);  // later changes are not seen by this task
    try {
      ctx.query("Q0.qubit.nothing");
      ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
      EXPECT_EQ(e.message(), "'Q0.qubit.nothing'");
    }
    return read_q0();
  };
  r["x"] = base::list({1, 2, 3});
  app::submit(r.export_(), {.block = true});
  ASSERT_EQ(serials.size(), 3u);
  EXPECT_EQ(serials[0], serials[2]);  // one context per task
  EXPECT_EQ(seen[2], Value(4.5e9));
  app::submit(r.export_(), {.block = true});
  EXPECT_NE(serials[3], serials[0]);  // a fresh one for the next task
  EXPECT_EQ(seen[3], Value(1.0));
}

// A task run in full on the caller's thread measures its first point while
// the server stores its start, on what the task before it started with.
// That point stands only when the task starts with the same tree, chip and
// instrument settings, and with the noise it was measured for (a task of
// another client between two takes the id the next was measured for); else
// the sweep measures it anew, and the record is the same as one measured
// without looking ahead: the one of a twin server (the same chip and noise
// seed, given the same calls afterwards) whose tasks run in the background,
// which never look ahead, and draw the same noise.
TEST_F(Recipes, AFirstPointMeasuredAheadStandsOnlyForTheStartItWasMeasuredFor) {
  using Core = platform::razud::ServerCore;
  std::vector<Value> seen;  // Q0's f01 in the context of each build
  const auto make = [&](const app::Hooks& hooks) {
    app::Recipe::before_the_task = hooks;
    app::Recipe r("Ahead", "iq_avg", 4);
    app::Recipe::before_the_task.clear();
    r.circuit = app::Circuit::pure([&](const base::Dict&, const base::Context& ctx) {
      seen.push_back(ctx.query("Q0.qubit.f01"));
      return read_q0();
    });
    r["x"] = base::list({1, 2});
    return r;
  };
  const auto data = [](const app::Task& t) { return app::get_data_by_rid(t.rid())["data"].repr(); };
  const auto other_client = [](Core&) {
    app::s.call("task_end", {app::s.call("task_begin", {Value("other"), Value("iq"), Value(1)})["tid"],
                             Value(base::List{}), Value("failed"), Value("")});
  };
  const app::Hooks raise_f01 = {{"Q0.qubit.f01", 4.7e9}};
  const struct {
    const char* name;
    std::function<void(Core&)> change;
    app::Hooks hooks;
    std::vector<Value> builds;  // the builds of the next task
  } cases[] = {
      {"nothing changed", [](Core&) {}, {}, {Value(4.5e9), Value(4.5e9)}},
      {"the tree written meanwhile", [](Core&) { app::s.update("Q0.qubit.f01", 4.6e9); }, {},
       {Value(4.5e9), Value(4.6e9), Value(4.6e9)}},
      {"before-hooks that change the tree", [](Core&) {}, raise_f01, {Value(4.6e9), Value(4.7e9), Value(4.7e9)}},
      {"the same before-hooks again", [](Core&) {}, raise_f01, {Value(4.7e9), Value(4.7e9)}},
      {"an instrument setting written meanwhile", [](Core&) { app::s.write("NA.CH1.Power", -5.0); }, {},
       {Value(4.7e9), Value(4.7e9), Value(4.7e9)}},
      {"the server's chip changed",
       [](Core& core) {
         base::Dict moved = small_tree();
         base::dotted::set(moved, "Q0.qubit.fr", Value(6.55e9));
         core.set_chip(std::move(moved));
       },
       {},
       {Value(4.7e9), Value(4.7e9), Value(4.7e9)}},
      // (Built ahead, then measured again with its own noise: built once.)
      {"a task of another client between", other_client, {}, {Value(4.7e9), Value(4.7e9)}},
  };
  app::submit(make({}).export_(), {.block = true});
  std::vector<std::string> ahead;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*server.core);
    seen.clear();
    ahead.push_back(data(app::submit(make(c.hooks).export_(), {.block = true})));
    EXPECT_EQ(seen, c.builds);
  }
  // The twin, given the same calls, its tasks in the background.
  auto twin = std::make_shared<Core>(small_tree(), platform::razud::ServerOptions{true, 0, server.core->seed()});
  const platform::razud::TransportOverride route(platform::razud::in_process_transport(twin));
  app::submit(make({}).export_()).bar(0.01);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].change(*twin);
    seen.clear();
    const app::Task behind = app::submit(make(cases[i].hooks).export_());
    behind.bar(0.01);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(ahead[i], data(behind));
  }
}

// Only a pure circuit is built ahead, and only without settings to write
// first: anything else builds each point once, after the start is stored.
TEST_F(Recipes, NothingIsMeasuredAheadOfAnImpureBuilderOrOfSettingsWrittenFirst) {
  std::size_t builds = 0;
  const auto builder = [&](const base::Dict&, const base::Context&) {
    ++builds;
    return read_q0();
  };
  const struct {
    const char* name;
    std::function<void(app::Recipe&)> setup;
  } cases[] = {
      {"an impure builder", [&](app::Recipe& r) { r.circuit = builder; }},
      {"a fixed setting", [&](app::Recipe& r) {
         r.circuit = app::Circuit::pure(builder);
         r["NA.CH1.Power"] = -5.0;
       }},
      {"a swept setting", [&](app::Recipe& r) {
         r.circuit = app::Circuit::pure(builder);
         r["NA.CH1.Power"] = r["x"];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::Recipe r("NotAhead", "iq_avg", 4);
    r["x"] = base::list({1.0, 2.0});
    c.setup(r);
    app::submit(r.export_(), {.block = true});
    // The tree changes between the tasks: a point measured ahead would be
    // measured again, and counted twice.
    app::s.update("tmp.changed", static_cast<std::int64_t>(builds));
    builds = 0;
    app::submit(r.export_(), {.block = true});
    EXPECT_EQ(builds, 2u);
  }
}

TEST_F(Recipes, HooksAreWrittenBeforeTheSnapshotAndAfterTheTask) {
  app::Recipe::before_the_task = {{"Q0.waveform.Z", "zero()"},
                                  {"Q0.waveform.DDS", "zero()"},
                                  {"tmp.order", 1},
                                  {"tmp.order", 2}};
  app::Recipe::after_the_task = {{"Q0.waveform.Z", "zero()"}, {"tmp.after", 1}};
  app::Recipe r("Hooks", "iq_avg", 1);
  app::Recipe::before_the_task.clear();  // the recipe keeps the hooks of its making
  Value during;
  r.circuit = [&](const base::Dict&, const base::Context& ctx) {
    during = ctx.query("Q0.waveform");
    return read_q0();
  };
  app::Task t = app::submit(r.export_(), {.block = true});
  EXPECT_EQ(during.repr(), "{'Z': 'zero()', 'DDS': 'zero()'}");
  EXPECT_EQ(app::s.query("tmp.after"), Value(1));
  EXPECT_EQ(app::s.snapshot(t.tid())["Q0"]["waveform"].repr(), "{'Z': 'zero()', 'DDS': 'zero()'}");
  EXPECT_EQ(app::s.snapshot(t.tid())["tmp"]["order"], Value(2));  // pairs are written in order
}

struct FailureCase {
  const char* name;
  std::function<void(app::Recipe&)> setup;
  const char* kind;
  const char* message;
};

TEST_F(Recipes, AFailingTaskRunsItsAfterHooksAndReportsItsErrorUnchanged) {
  const FailureCase cases[] = {
      {"builder error",
       [](app::Recipe& r) {
         r.circuit = [](const base::Dict& a, const base::Context&) -> Value {
           if (a.at(Value("x")) == Value(2)) throw base::ZeroDivisionError("division by zero");
           return read_q0();
         };
       },
       "ZeroDivisionError", "division by zero"},
      {"missing key in the builder",
       [](app::Recipe& r) {
         r.circuit = [](const base::Dict&, const base::Context& ctx) { return ctx.query("Q7.probe"); };
       },
       "KeyError", "'Q7.probe'"},
      {"empty sweep axis",
       [](app::Recipe& r) { r["freq"] = base::List{}; },
       "ValueError", "sweep axis 'freq' is empty"},
      {"empty array axis",
       [](app::Recipe& r) { r["freq"] = base::Array::real({}); },
       "ValueError", "sweep axis 'freq' is empty"},
      {"no circuit", [](app::Recipe& r) { r.circuit = app::Circuit(); }, "ValueError",
       "the recipe has no circuit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::s.update("tmp.after", 0);
    app::Recipe::after_the_task = {{"tmp.after", 1}};
    app::Recipe r("Fails", "iq_avg", 1);
    r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
    r["x"] = base::list({1, 2, 3});
    c.setup(r);
    std::int64_t tid = 0;
    try {
      app::submit(r.export_(), {.block = true});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      tid = app::s.lookup().at(0)["tid"].as_int();
    }
    EXPECT_EQ(app::s.query("tmp.after"), Value(1));
    const Value status = app::s.call("task_status", {Value(tid)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["error"], Value(c.message));
  }
}

// A signal or shot count that the instruments cannot record is refused
// before a task begins: no task, no hook written.
TEST_F(Recipes, WhatTheInstrumentsCannotRecordIsRefusedBeforeAnyTask) {
  const struct {
    const char* signal;
    std::int64_t shots;
    const char* message;
  } cases[] = {
      {"magic", 1,
       "unknown signal 'magic': the simulated instruments measure 'iq_avg', 'population', 'iq' "
       "and network-analyser traces ('NAS21')"},
      {"iq_avg", 0, "shots must be at least 1, not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    app::s.update("tmp.after", 0);
    app::Recipe::after_the_task = {{"tmp.after", 1}};
    app::Recipe r("Refused", c.signal, c.shots);
    r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
    test_support::expect_error<base::ValueError>([&] { app::submit(r.export_(), {.block = true}); }, c.message);
    EXPECT_EQ(app::s.query("tmp.after"), Value(0));
    EXPECT_EQ(app::s.lookup().repr(), "[]");
  }
}

// A record longer than a record may take (RAZUD_MAX_ANSWER_BYTES) fails
// its task after the first point, before anything is sent: also a sweep of
// one point.
TEST_F(Recipes, ARecordLongerThanARecordMayTakeFailsAfterTheFirstPoint) {
  const std::size_t saved = platform::razud::max_answer_bytes();
  platform::razud::set_max_answer_bytes(60);
  for (const int points : {1, 3}) {
    SCOPED_TRACE(points);
    app::Recipe r("Long", "iq_avg", 4);
    r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
    base::List xs;
    for (int i = 0; i < points; ++i) xs.emplace_back(i);
    r["x"] = Value(xs);
    std::string message;
    try {
      app::submit(r.export_(), {.block = true});
      ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
      message = e.message();
    }
    const std::string lead = "Long: the sweep over x has " + std::to_string(points) +
                             (points == 1 ? " point" : " points") + ", whose record would take about ";
    EXPECT_EQ(message.substr(0, lead.size()), lead) << message;
    EXPECT_NE(message.find("more than a record may take (RAZUD_MAX_ANSWER_BYTES, 60 bytes); about 0 points fit"),
              std::string::npos)
        << message;
    const Value status = app::s.call("task_status", {app::s.lookup().at(0)["tid"]});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
  }
  platform::razud::set_max_answer_bytes(saved);
}

TEST_F(Recipes, ABackgroundTaskReportsThroughItsBar) {
  app::Recipe r("Bg", "population", 4);
  r.circuit = [](const base::Dict& a, const base::Context&) -> Value {
    if (a.at(Value("x")) == Value(3)) throw base::ValueError("bad point");
    return read_q0();
  };
  r["x"] = base::list({1, 2});
  app::Task ok = app::submit(r.export_());
  EXPECT_GT(ok.tid(), 0);
  ok.bar(0.01);
  EXPECT_TRUE(ok.done());
  EXPECT_EQ(app::get_data_by_rid(ok.rid())["data"]["population"].as_array().shape,
            (std::vector<std::size_t>{2, 1}));

  r["x"] = base::list({1, 3});
  app::Task bad = app::submit(r.export_());
  EXPECT_THROW(bad.bar(0.01), base::ValueError);
  EXPECT_THROW(bad.rid(), base::ValueError);
  EXPECT_EQ(bad.status(), "failed");
}

TEST_F(Recipes, ALiteralAnalyserCircuitFollowsTheSweptPower) {
  app::Recipe r("NAS21", "S");
  r.circuit = base::list({base::list({base::tuple({base::tuple({"GET", r.signal}), "NA.CH1"})})});
  r["NA.CH1.FrequencyStart"] = 6.4e9;
  r["NA.CH1.FrequencyStop"] = 6.6e9;
  r["NA.CH1.NumberOfPoints"] = 201;
  r["NA.CH1.Bandwidth"] = 300;
  r["power"] = base::list({-30.0, -20.0, -10.0});
  r["NA.CH1.Power"] = r["power"];
  app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}});
  t.bar(0.1);
  const Value rec = app::get_data_by_rid(t.rid());
  EXPECT_EQ(rec["data"]["S"].as_array().shape, (std::vector<std::size_t>{3, 201}));
  EXPECT_EQ(rec["meta"]["axis"].repr(), "{'power': {'def': [-30.0, -20.0, -10.0]}}");
  EXPECT_EQ(rec["meta"]["link"].repr(), "{'NA.CH1.Power': 'power'}");
  EXPECT_EQ(rec["meta"]["other"]["NA.CH1.NumberOfPoints"], Value(201));
  // The analyser was set as the sweep went.
  EXPECT_EQ(app::s.read("NA.CH1.Power"), Value(-10.0));
  EXPECT_EQ(app::s.read("NA.CH1.FrequencyStart"), Value(6.4e9));
}

// The axes that each point's own data runs along follow the sweep's in the
// record, so that its axes are its data's dimensions; a name given twice, or
// an item's, is refused before anything is measured.
TEST_F(Recipes, PointAxesFollowTheSweepsAxesInTheRecord) {
  app::Recipe r("NAS21", "S");
  r.circuit = base::list({base::list({base::tuple({base::tuple({"GET", r.signal}), "NA.CH1"})})});
  r["NA.CH1.FrequencyStart"] = 6.4e9;
  r["NA.CH1.FrequencyStop"] = 6.6e9;
  r["NA.CH1.NumberOfPoints"] = 3;
  r["power"] = base::list({-30.0, -20.0});
  r["NA.CH1.Power"] = r["power"];
  r.point_axes = {{"freq", base::list({6.4e9, 6.5e9, 6.6e9})}};
  app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}});
  t.bar(0.1);
  const Value rec = app::get_data_by_rid(t.rid());
  EXPECT_EQ(rec["data"]["S"].as_array().shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(rec["meta"]["axis"].repr(),
            "{'power': {'def': [-30.0, -20.0]}, 'freq': {'def': [6400000000.0, 6500000000.0, 6600000000.0]}}");

  const struct {
    std::vector<std::pair<std::string, Value>> axes;
    const char* refusal;
  } refused[] = {
      {{{"power", base::list({1})}}, "the point axis 'power' has the name of an item of the recipe"},
      {{{"NA.CH1.Power", base::list({1})}}, "the point axis 'NA.CH1.Power' has the name of an item of the recipe"},
      {{{"freq", base::list({1})}, {"f", base::list({1})}, {"freq", base::list({2})}},
       "the point axis 'freq' is given twice"},
  };
  for (const auto& c : refused) {
    r.point_axes = c.axes;
    test_support::expect_error<base::ValueError>([&] { r.export_(); }, c.refusal);
  }
}

// The record keeps the settings its circuits read: the tree at task start,
// a before-hook's write included and a write after the start not; a key the
// tree does not hold is kept as none. A setting with a field goes one
// mapping deeper, beside the others of its label.
TEST_F(Recipes, KeptSettingsAreTheTreeAsTheCircuitsReadIt) {
  app::s.update("Q0.qubit.f01", 4.6e9);
  app::Recipe::before_the_task = {{"Q0.qubit.fr", 6.6e9}};
  app::Recipe r("Kept", "iq_avg", 1);
  r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
  r["qubits"] = base::tuple({"Q0"});
  r.kept_settings = {{"freq", "f01", "Q0.qubit.f01", "", {}}, {"freq", "fr", "Q0.qubit.fr", "", {}},
                     {"z", "Q0", "Q0.waveform.Z", "", {}},      {"freq", "none", "Q9.qubit.f01", "", {}},
                     {"q", "Q0", "Q0.qubit.f01", "f01", {}},    {"q", "Q0", "Q0.qubit.fr", "fr", {}},
                     {"q", "Q9", "Q9.qubit.fr", "fr", {}}};
  app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}});
  app::s.update("Q0.qubit.f01", 4.7e9);
  const Value rec = app::get_data_by_rid(t.rid());
  EXPECT_EQ(rec["meta"]["other"].repr(),
            "{'qubits': ('Q0',), 'freq': {'f01': 4600000000.0, 'fr': 6600000000.0, 'none': None}, "
            "'z': {'Q0': 'square(1)'}, 'q': {'Q0': {'f01': 4600000000.0, 'fr': 6600000000.0}, 'Q9': {'fr': None}}, "
            "'signal': 'iq_avg'}");

  for (const char* entry : {"qubits", "signal"}) {
    r.kept_settings = {{entry, "Q0", "Q0.qubit.f01", "", {}}};
    test_support::expect_error<base::ValueError>(
        [&] { r.export_(); }, std::string("the kept setting 'Q0.qubit.f01' goes to the entry '") + entry +
                                  "' of meta.other, which " +
                                  (entry == std::string("signal") ? "holds the signal" : "an item of the recipe has"));
  }
}

TEST_F(Recipes, NothingIsWrittenToStandardOutput) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  char name[] = "/tmp/razud-stdout-XXXXXX";
  const int fd = ::mkstemp(name);
  ::dup2(fd, 1);
  {
    app::Recipe r("Quiet", "iq", 8);
    r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
    r["x"] = base::list({1, 2});
    app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}, .plot = true});
    t.bar(0.1);
    app::Task u = app::submit(r.export_());
    u.bar(0.01);
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  ::close(fd);
  ::unlink(name);
}

}  // namespace

TEST_F(Recipes, TheInstrumentsMeasureTheServersChipNotTheTree) {
  // The analyser's dip lies at Q0's resonator of the chip the server was
  // started with: writing the tree's "qubit" members moves nothing; only
  // the server's owner changes the chip.
  const auto dip = [] {
    app::Recipe r("NAS21", "S");
    r.circuit = base::list({base::list({base::tuple({base::tuple({"GET", r.signal}), "NA.CH1"})})});
    r["NA.CH1.FrequencyStart"] = 6.4e9;
    r["NA.CH1.FrequencyStop"] = 6.6e9;
    r["NA.CH1.NumberOfPoints"] = 201;
    app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}});
    const auto s = app::get_data_by_rid(t.rid())["data"]["S"].as_array().complexes();
    std::size_t low = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::abs(s[i]) < std::abs(s[low])) low = i;
    }
    return 6.4e9 + 1e6 * static_cast<double>(low);
  };
  EXPECT_NEAR(dip(), 6.5e9, 2e6);
  app::s.update("Q0.qubit.fr", 6.45e9);
  EXPECT_NEAR(dip(), 6.5e9, 2e6);
  base::Dict moved = small_tree();
  base::dotted::set(moved, "Q0.qubit.fr", Value(6.55e9));
  server.core->set_chip(std::move(moved));
  EXPECT_NEAR(dip(), 6.55e9, 2e6);
}

// A large value written into the tree costs a task its text, not a value per
// item: the task holds it as its wire text and reads it whole only where
// the builder asks for it, while the settings it reads are values as ever.
// The tree of the task before is let go once a task starts on another.
TEST_F(Recipes, ALargeValueOfTheTreeIsHeldAsItsTextAndReadWholeWhereAsked) {
  base::List zeros(200000, Value(0));
  app::s.update("junk", Value(zeros));
  app::s.update("Q0.couplers", base::list({"C0"}));
  std::vector<Value> seen;
  app::Recipe r("Large", "iq_avg", 1);
  r.circuit = app::Circuit::pure([&](const base::Dict&, const base::Context& ctx) {
    seen.push_back(ctx.query("Q0.couplers"));
    if (seen.size() == 1) seen.push_back(ctx.query("junk"));
    return read_q0();
  });
  r["x"] = base::list({1});
  app::submit(r.export_(), {.block = true});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], base::list({"C0"}));
  EXPECT_EQ(seen[1], Value(zeros));

  const std::string server_key = app::s.server_key();
  std::shared_ptr<const Value> held = platform::razud::kept_tree(server_key, platform::razud::kept_tree_id(server_key));
  ASSERT_NE(held, nullptr);
  const base::Dict& tree = held->as_dict();
  const auto* text = platform::razud::wire::encoded_of(*tree.find_text("junk"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text().size(), 2 * zeros.size() + 1);
  EXPECT_TRUE(tree.find_text("Q0")->as_dict().find_text("couplers")->is_list());

  // The key goes: the next task holds the smaller tree, and the larger one
  // is held no more.
  const std::weak_ptr<const Value> before = std::exchange(held, nullptr);
  app::s.delete_("junk");
  app::submit(r.export_(), {.block = true});
  EXPECT_TRUE(before.expired());
}

namespace {

// Forwards to the test's server, and answers one request with a value of
// the test's in place of the server's (the "tid" of a task_begin answer).
class RewritingTransport : public platform::razud::Transport {
 public:
  RewritingTransport(std::shared_ptr<platform::razud::Transport> inner, std::string method, Value given)
      : inner_(std::move(inner)), method_(std::move(method)), given_(std::move(given)) {}
  std::string server_key() const override { return inner_->server_key(); }
  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(platform::razud::wire::ResultForm::Whole, method, args, kwargs);
  }
  Value call_in(platform::razud::wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    Value out = inner_->call_in(form, method, args, kwargs);
    if (method == "task_begin") tid = out["tid"].as_int();
    if (method != method_) return out;
    if (method != "task_begin") return given_;
    if (given_.is_none()) {
      out.as_dict().erase(Value("tid"));
    } else {
      out.as_dict().set(Value("tid"), given_);
    }
    return out;
  }
  std::int64_t tid = 0;  // the task's own id, as the server gave it

 private:
  std::shared_ptr<platform::razud::Transport> inner_;
  std::string method_;
  Value given_;
};

}  // namespace

// A task id (task_begin) or a record id (task_end) that the server answers
// is a whole number from 0: any other, -1 among them, fails the task in
// words naming the answer rather than standing as the task's record id.
TEST_F(Recipes, AnIdOfTheServerThatIsNoWholeNumberFromZeroFailsTheTaskInWords) {
  const struct {
    const char* method;
    Value given;
    std::string text;  // "#" stands for the task's id
  } cases[] = {
      {"task_end", Value(-1), "task # (Ids): the measurement server answered 'task_end' with the record id -1, not a "
                              "whole number from 0"},
      {"task_end", Value(true), "task # (Ids): the measurement server answered 'task_end' with the record id True, "
                                "not a whole number from 0"},
      {"task_end", Value(2.0), "task # (Ids): the measurement server answered 'task_end' with the record id 2.0, not "
                               "a whole number from 0"},
      {"task_end", Value("2"), "task # (Ids): the measurement server answered 'task_end' with the record id '2', not "
                               "a whole number from 0"},
      {"task_begin", Value(-3), "Ids: the measurement server answered 'task_begin' with the task id -3, not a whole "
                                "number from 0"},
      {"task_begin", Value(), "Ids: the measurement server answered 'task_begin' with the task id None, not a whole "
                              "number from 0"},
      {"task_end", Value(0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.given.repr());
    auto rewriting =
        std::make_shared<RewritingTransport>(platform::razud::in_process_transport(server.core), c.method, c.given);
    const platform::razud::TransportOverride route(rewriting);
    app::Recipe r("Ids", "iq_avg", 1);
    r.circuit = [](const base::Dict&, const base::Context&) { return read_q0(); };
    if (c.text.empty()) {
      EXPECT_EQ(app::submit(r.export_(), {.block = true}).rid(), 0);
      continue;
    }
    const auto [kind, text] = test_support::error_of([&] { app::submit(r.export_(), {.block = true}); });
    std::string expected = c.text;
    if (const auto at = expected.find('#'); at != std::string::npos) {
      expected.replace(at, 1, std::to_string(rewriting->tid));
    }
    EXPECT_EQ(kind, "ValueError");
    EXPECT_EQ(text, expected);
  }
}
