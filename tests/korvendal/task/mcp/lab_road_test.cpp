// A lab script or program that runs an experiment without the tools' checks
// meets the same refusals where its circuit is compiled or measured: a gate
// setting that is no number is refused naming it (as the tools refuse it
// before any task), and a readout whose length makes more samples than a
// channel holds is refused however far beyond the doubles its count lies.
// What a gate gives a meaning beside numbers plays as it reads it.
#include <gtest/gtest.h>

#include <string>

#include "korvendal/task/razud/tools/tools.hpp"
#include "base/literal.hpp"
#include "platform/razud/app.hpp"
#include "support/expect.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;

class LabRoad : public test_support::ToolTest {
 protected:
  static Value lab_t1() { return korvendal::razud_tools::t1(base::list({"Q0"}), base::list({0.0}), Value(false)); }
};

}  // namespace

TEST_F(LabRoad, AGateSettingThatIsNoNumberIsRefusedByNameOnBothRoads) {
  const char* keys[] = {"gate.R.Q0.params.amp",         "gate.R.Q0.params.alpha",
                        "gate.R.Q0.params.delta",       "gate.R.Q0.params.eps",
                        "gate.Measure.Q0.params.amp",   "gate.Measure.Q0.params.ring_up_amp",
                        "gate.Measure.Q0.params.phi",   "gate.Measure.Q0.params.threshold",
                        "gate.Measure.Q0.params.bias"};
  for (const char* key : keys) {
    const Value before = tree(key);
    const bool measure = std::string(key).starts_with("gate.Measure");
    for (const Value& v : {Value(true), Value("0.1"), Value(), base::list({})}) {
      if (v.is_none() && std::string(key).ends_with(".bias")) continue;  // the gate's "none"
      SCOPED_TRACE(std::string(key) + " " + v.repr());
      set(key, v);
      const int tasks = task_begins();
      const auto [text, failed] = call("t1", {{"qubits", {"Q0"}}, {"delay", {0.0}}});
      EXPECT_TRUE(failed);
      EXPECT_TRUE(text.starts_with("t1: " + std::string(key) + " must be ")) << text;
      EXPECT_EQ(task_begins(), tasks);
      const std::string range = std::string(key).ends_with(".bias") ? "None or a finite number" : "a finite number";
      test_support::expect_error_containing<base::TypeError>(
          lab_t1, std::string("gate '") + (measure ? "Measure" : "R") + "' on ('Q0',): " + key + " must be " + range +
                      " (the gate computes with it), got " + v.repr());
    }
    set(key, before);
  }
}

// A readout longer than a channel holds is refused: by the instruments,
// naming the channel's memory, while its count of samples is a number; by
// the gate library, naming the setting, where its time lies beyond the
// instruments' clock and the count beyond the doubles.
TEST_F(LabRoad, AReadoutBeyondTheWaveformMemoryIsRefusedHoweverLong) {
  const char* key = "gate.Measure.Q0.params.ring_up_time";
  const Value before = tree(key);
  for (const double t : {1.0, 9000.0}) {
    SCOPED_TRACE(t);
    set(key, Value(t));
    test_support::expect_error_containing<base::RuntimeError>(lab_t1, "more than the channel's waveform memory");
  }
  for (const double t : {9000.000000000002, 1e200, 1e300, 1.7e308}) {
    SCOPED_TRACE(t);
    set(key, Value(t));
    test_support::expect_error_containing<base::ValueError>(
        lab_t1, "gate 'Measure' on ('Q0',): gate.Measure.Q0.params.ring_up_time must be a time from 0 to 9000.0 "
                "seconds (what the gate plays or waits lasts it, on the instruments' clock of femtoseconds, which "
                "ends near 9223 s), got " + Value(t).repr());
  }
  set(key, before);
}

// A lab script's own circuit (pi/2 on Q1, CZ on Q0 and Q1, pi/2 on Q1, read
// Q1) whose CZ amplitude is no number, or beyond the flux channel's full
// scale, is refused naming the key: True played as 1.0, 1e300 as itself.
TEST_F(LabRoad, ACZSettingOutsideItsRuleIsRefusedByName) {
  namespace app = platform::razud::app;
  const char* key = "gate.CZ.Q0_Q1.params.amp2";
  const Value before = tree(key);
  const auto run = [] {
    app::Recipe r("CZ", "population", 64);
    r.circuit = [](const base::Dict&, const base::Context&) {
      return base::literal_eval(
          "[('X/2', 'Q1'), ('CZ', ('Q0', 'Q1')), ('X/2', 'Q1'), (('Measure', 0), 'Q1')]");
    };
    r["repeat"] = base::list({0});
    return app::submit(r.export_(), {.block = true}).result();
  };
  const std::string rule = " must be a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's "
                           "full scale), got ";
  set(key, Value(true));
  test_support::expect_error_containing<base::TypeError>(
      run, "gate 'CZ' on ('Q0', 'Q1'): " + std::string(key) + rule + "True");
  set(key, Value(1e300));
  test_support::expect_error_containing<base::ValueError>(
      run, "gate 'CZ' on ('Q0', 'Q1'): " + std::string(key) + rule + "1e+300");
  set(key, before);
  EXPECT_FALSE(run().is_none());
}

// A point that the instruments refuse (a readout weight that does not
// parse) names first the gate that played the gate library's default for
// want of a setting (Q0's drive without its width), then the instruments'
// words: on the lab road as through the tools.
TEST_F(LabRoad, AnInstrumentsRefusalNamesTheDefaultsPlayedFirst) {
  namespace app = platform::razud::app;
  server().call("delete", {Value("gate.R.Q0.params.width")});
  set("gate.Measure.Q0.params.weight", Value("square(("));
  const std::string noted = "gate 'R' on ('Q0',) has no width: it played the gate library's default 5e-09 s; ";
  const auto [text, failed] = call("singleshot", {{"qubits", {"Q0"}}});
  EXPECT_TRUE(failed);
  EXPECT_TRUE(text.starts_with("singleshot: " + noted)) << text;
  EXPECT_NE(text.find("wave_eval"), std::string::npos) << text;
  // (A literal circuit, whose first point is measured while the task's start
  // is stored, and a builder's; a task run here and one on its own thread.)
  const Value circuit = base::literal_eval("[('X', 'Q0'), (('Measure', 0), 'Q0')]");
  for (const bool literal : {true, false}) {
    for (const bool block : {true, false}) {
      SCOPED_TRACE(std::string(literal ? "literal" : "builder") + (block ? ", blocking" : ""));
      app::Recipe r("X", "population", 64);
      if (literal) r.circuit = circuit;
      else r.circuit = [&](const base::Dict&, const base::Context&) { return circuit; };
      r["repeat"] = base::list({0});
      try {
        app::submit(r.export_(), {.block = block}).result();
        ADD_FAILURE() << "the lab road measured the point";
      } catch (const base::Error& e) {
        const std::string said = e.what();
        EXPECT_TRUE(said.starts_with(noted)) << said;
        EXPECT_NE(said.find("wave_eval"), std::string::npos) << said;
      }
    }
  }
}

// A reset without a bias (None, or none at all) plays no pulse, and a
// net_zero of 1, 0 or None plays as True, False and False (the gate
// library's own test shows the commands): a lab t1 whose set-up resets Q0,
// and a lab circuit that resets Q0, flips it and reads it, measure with
// each rather than being refused.
TEST_F(LabRoad, AResetWithoutBiasAndAFlagOfOneZeroOrNonePlayAsTheGateReadsThem) {
  namespace app = platform::razud::app;
  const char* entry = "gate.Reset_qc.Q0.params";
  const Value before = tree(entry), reset = tree("measure.reset_meas");
  set("measure.reset_meas", base::list({"Q0"}));
  const auto circuit = [] {
    app::Recipe r("reset", "population", 64);
    r.circuit = [](const base::Dict&, const base::Context&) {
      return base::literal_eval(
          "[(('setBias', 'Z', 0, 0), 'Q0'), ('Reset_qc', 'Q0'), ('X', 'Q0'), (('Measure', 0), 'Q0')]");
    };
    r["repeat"] = base::list({0});
    return app::submit(r.export_(), {.block = true}).result();
  };
  Value without_bias = before;
  without_bias.as_dict().erase(Value("bias"));
  const struct {
    const char* key;
    Value value;
  } rows[] = {
      {"bias", Value()},         {"net_zero", Value(1)}, {"net_zero", Value(1.0)},
      {"net_zero", Value(0)},    {"net_zero", Value(0.0)}, {"net_zero", Value()},
      {nullptr, Value()},  // no bias
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key ? std::string(row.key) + " = " + row.value.repr() : std::string("no bias"));
    if (row.key) {
      set(std::string(entry) + "." + row.key, row.value);
    } else {
      set(entry, without_bias);
    }
    Value t1, flipped;
    EXPECT_NO_THROW(t1 = lab_t1());
    EXPECT_NO_THROW(flipped = circuit());
    EXPECT_FALSE(t1.is_none());
    EXPECT_FALSE(flipped.is_none());
    set(entry, before);
  }
  set("measure.reset_meas", reset);
}
