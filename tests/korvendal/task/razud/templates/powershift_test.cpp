/*
 * Tests the "powershift" template through the TemplateTest harness, which loads it by name and
 * collects what it prints. One test compares a one-point circuit, by repr, with one built by
 * readfreq_circuit and checks which readout keys the build queried. Others cover how a stored
 * frequency is combined with the offset, the record a full calibrate call stores, refusal of a
 * None sweep before any task begins, and how on_load turns a tuple sweep into an array.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "readfreq_support.hpp"

namespace {

using base::Value;
using korvendal::circuits::Keywords;
using template_test::r_idle;
using template_test::readfreq_circuit;
using template_test::TemplateTest;
using template_test::with;

class PowershiftTemplate : public TemplateTest {};

TEST_F(PowershiftTemplate, CircuitOfOnePointReadsEveryQubitWithTheSweptPower) {
  auto& t = load("powershift");
  auto ctx = template_test::demo_context();
  const Value q01 = base::tuple({"Q0", "Q1"});
  const base::Dict args{{"qubits", q01}, {"power", 0.3}, {"freq", 2e6}, {"absolute", true}, {"state", 0},
                        {"qubits_read", q01}};
  // The expected circuit is built from this separate FixtureContext, so its queries do not reach
  // ctx; reset_counts comes after the copy, so ctx counts only what build_circuit queries.
  const test_support::FixtureContext other(ctx);
  ctx.reset_counts();
  const Value circuit = t.build_circuit(args, ctx);

  // Each qubit's readout clause gives amp 0.3, the swept power, a ring-up amplitude of 0.15, which
  // is half of it, and ring_up_time 5e-08; only the frequency differs per qubit.
  auto clause = [](const Value& f) {
    return with({{"frequency", f}, {"amp", 0.3}, {"ring_up_amp", 0.15}, {"ring_up_time", 5e-08}});
  };
  const Value expected = readfreq_circuit(
      korvendal::circuits::init_bias(other, {"Q0", "Q1"}), 0, "Q0", {r_idle("Q0"), r_idle("Q0"), r_idle("Q1"), r_idle("Q1")},
      other, {"Q0", "Q1"}, Keywords{{"Q0", clause(5251000000.0)}, {"Q1", clause(5501000000.0)}});
  EXPECT_EQ(circuit.repr(), expected.repr());

  // The calibrated amplitude is never read; the frequency is an offset
  // although absolute is true.
  std::vector<std::string> measure_keys;
  // rfind from position 0 only tests the "gate.Measure." prefix, and the kept keys stay in the
  // order they were queried.
  for (const auto& k : ctx.queried_keys())
    if (k.rfind("gate.Measure.", 0) == 0) measure_keys.push_back(k);
  EXPECT_EQ(measure_keys, (std::vector<std::string>{
                              "gate.Measure.Q0.params.frequency", "gate.Measure.Q0.params.ring_up_amp",
                              "gate.Measure.Q0.params.ring_up_time", "gate.Measure.Q1.params.frequency",
                              "gate.Measure.Q1.params.ring_up_amp", "gate.Measure.Q1.params.ring_up_time"}));
  // Building a circuit prints nothing.
  EXPECT_EQ(printed(), "");
}

TEST_F(PowershiftTemplate, CalibratedFrequencyIsUsedAsStored) {
  auto& t = load("powershift");
  const Value q0 = base::tuple({"Q0"});
  const base::Dict args{{"qubits", q0}, {"power", 0.1}, {"freq", 0}, {"absolute", true}, {"state", 0},
                        {"qubits_read", q0}};
  auto ctx = template_test::demo_context();
  // An integer stored frequency reaches the circuit unchanged. The offset freq, here the int 0, is
  // added to the stored value, so a string stored there fails with the TypeError for 'int' and
  // 'str'.
  ctx.set("gate.Measure.Q0.params.frequency", 5000000000);
  EXPECT_NE(t.build_circuit(args, ctx).repr().find("('param:frequency', 5000000000)"), std::string::npos);
  ctx.set("gate.Measure.Q0.params.frequency", "5e9");
  try {
    t.build_circuit(args, ctx);
    // ADD_FAILURE fails the test if the build returns instead of throwing.
    ADD_FAILURE();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported operand type(s) for +: 'int' and 'str'");
  }
}

TEST_F(PowershiftTemplate, CalibrateSweepsPowerAndFrequency) {
  auto& t = load("powershift");
  const Value q = base::list({"Q0", "Q1"});
  // Readout amplitudes within full scale (the tool's default amplitudes,
  // the integers -20 and 0, drive the readout beyond it and fail).
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", q}, {"power", base::list({0.05, 0})}, {"freq", base::list({-1e8, 1e8})}});
  // The rid from call_interface keys the stored record that the test server returns.
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("powershift"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  // The axis holds the two swept lists; other holds the fixed arguments with defaults filled in;
  // link ties qubits_read to qubits.
  EXPECT_EQ(record["meta"]["axis"].repr(),
            "{'power': {'def': [0.05, 0]}, 'freq': {'def': [-100000000.0, 100000000.0]}}");
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'absolute': True, 'state': 0, 'qubits_read': ('Q0', 'Q1'), "
            "'signal': 'iq_avg'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{'qubits_read': 'qubits'}");
  EXPECT_EQ(printed(), "powershift ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());
}

TEST_F(PowershiftTemplate, SweepLeftNoneIsRefusedBeforeAnything) {
  auto& t = load("powershift");
  struct Case {
    Value power, freq;
    std::string error;
  } cases[] = {
      {Value(), base::list({0.0}),
       "TypeError: powershift: power is None; give the readout amplitudes to sweep as a list of numbers"},
      {base::list({0.1}), Value(),
       "TypeError: powershift: freq is None; give the readout-frequency offsets (Hz) to sweep as a list of numbers"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty call log and a one-entry sentinel map. After the refusal the
    // map is still one entry long and no task_begin was sent, so the None check runs before
    // anything is added or begun.
    server().reset_test();
    platform::razud::app::Recipe::before_the_task = {{"sentinel", 1}};
    try {
      korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q0"})}, {"power", c.power}, {"freq", c.freq}});
      ADD_FAILURE() << c.error;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.formatted(), c.error);
    }
    EXPECT_EQ(platform::razud::app::Recipe::before_the_task.size(), 1u);
    for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "task_begin");
  }
  EXPECT_EQ(printed(), "");
}

TEST_F(PowershiftTemplate, LoadTurnsTupleSweepsIntoArrays) {
  auto& t = load("powershift");
  EXPECT_EQ(Value(t.variables()).repr(), "{'qubits': None, 'power': None, 'freq': None}");
  // A tuple sweep becomes an array on load, while a list sweep stays a list.
  t.input() = base::Dict{{"power", base::tuple({0.1, 0.2})}, {"freq", base::list({1e6})}};
  t.on_load();
  EXPECT_EQ(t.var("power").repr(), "array([0.1, 0.2])");
  EXPECT_EQ(t.var("freq").repr(), "[1000000.0]");
  EXPECT_EQ(t.depends(), Value(base::List{}));
  EXPECT_EQ(t.name(), "powershift");
}

}  // namespace
