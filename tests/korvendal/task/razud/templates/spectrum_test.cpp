/*
 * Tests the one-dimensional spectrum template, which drives every qubit once at a swept frequency
 * between two waits, then restores the idle biases before reading out. spectrum_context gives Q0,
 * Q1 and Q2 distinct idle biases, so each expected setBias shows where its value came from.
 * spectrum_circuit builds the whole expected circuit from the shared set-up and readout helpers,
 * and drive builds the with clause for one frequency. The remaining tests cover the order of the
 * context queries, an empty qubit list, the depends list under build_dependencies, calibrate with
 * a chosen signal or no sweep, a signal that is not text, and what load does.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "readfreq_support.hpp"

namespace {

using base::Value;
using korvendal::circuits::Names;
using template_test::barrier_all;
using template_test::stmt;
using template_test::TemplateTest;
using template_test::with;

class SpectrumTemplate : public TemplateTest {};

// The demo chip with distinct idle biases, so that every bias is traceable.
test_support::FixtureContext spectrum_context() {
  auto ctx = template_test::demo_context();
  ctx.set("Q0.biaslst.idle_bias", 0.125);
  ctx.set("Q1.biaslst.idle_bias", -0.25);
  ctx.set("Q2.biaslst.idle_bias", 0.5);
  return ctx;
}

// Builds one bias statement, (('setBias', 'Z', b), q).
Value set_z(const Value& b, const std::string& q) { return stmt(base::tuple({"setBias", "Z", b}), q); }

// The whole circuit for `qubits` (also read): the set-up, the drive biases,
// the wait, one "R" per qubit with its clause, the wait, the idle biases and
// the readout.
Value spectrum_circuit(const test_support::FixtureContext& ctx, const Names& qubits, const std::vector<Value>& drive_bias,
                       const std::vector<Value>& clauses) {
  // The set-up is made for the same qubits that are driven and read, and its statements come
  // first.
  base::List out = korvendal::circuits::init_bias(ctx, qubits).to_value().as_list();
  // The wait puts its delay on the first qubit only, so qubits.at(0) throws here too on an empty
  // list.
  auto wait = [&] {
    out.push_back(barrier_all());
    out.push_back(stmt(base::tuple({"Delay", 2e-07}), qubits.at(0)));
    out.push_back(barrier_all());
  };
  for (std::size_t i = 0; i < qubits.size(); ++i) out.push_back(set_z(drive_bias[i], qubits[i]));
  wait();
  for (std::size_t i = 0; i < qubits.size(); ++i) out.push_back(stmt(base::tuple({"R", 0, clauses[i]}), qubits[i]));
  wait();
  // The closing biases are read from the context rather than passed in, so they are the idle
  // biases of spectrum_context.
  for (const auto& q : qubits) out.push_back(set_z(ctx.query(q + ".biaslst.idle_bias"), q));
  const Value readout = korvendal::circuits::readout(ctx, qubits).to_value();
  for (const auto& s : readout.as_list()) out.push_back(s);
  return Value(std::move(out));
}

Value drive(const Value& f) {
  // The parameters follow the order the template writes them: plateau, amp, frequency, delta,
  // beta.
  return with({{"plateau", 1e-07}, {"amp", 0.5}, {"frequency", f}, {"delta", 0}, {"beta", 0}});
}

TEST_F(SpectrumTemplate, CircuitOfOnePointDrivesEveryQubitOnceBetweenTwoWaits) {
  auto& t = load("spectrum");
  auto ctx = spectrum_context();
  const Value q = base::tuple({"Q0", "Q1", "Q2"});
  const base::Dict args{{"qubits", q},      {"qubits_read", q},  {"drive_amp", 0.5}, {"duration", 1e-07},
                        {"freq", 2e6},      {"from_idle", true}, {"absolute", false}};
  // The expected circuit is built on this copy so that its own queries do not add to ctx's counts,
  // which query_count checks in the next test.
  const test_support::FixtureContext other(ctx);
  const Value circuit = t.build_circuit(args, ctx);
  // With from_idle true and no bias, each drive bias equals the idle bias, and freq 2e6 is added
  // to each qubit's R frequency; for Q0, 4520300000.0 + 2e6 = 4522300000.0.
  const Value expected = spectrum_circuit(other, {"Q0", "Q1", "Q2"}, {0.125, -0.25, 0.5},
                                          {drive(4522300000.0), drive(4382300000.0), drive(4612300000.0)});
  EXPECT_EQ(circuit.repr(), expected.repr());
  EXPECT_NE(circuit.repr().find("(('R', 0, ('with', ('param:plateau', 1e-07), ('param:amp', 0.5), "
                                "('param:frequency', 4522300000.0), ('param:delta', 0), ('param:beta', 0))), 'Q0')"),
            std::string::npos);
}

TEST_F(SpectrumTemplate, FrequencyAndBiasFollowFreqAbsoluteAndFromIdle) {
  auto& t = load("spectrum");
  struct Case {
    const char* what;
    base::Dict args;  // over qubits ("Q0", "Q1"), freq 2e6, absolute False, from_idle True
    std::vector<Value> drive_bias;
    std::vector<Value> clauses;
  };
  // With from_idle true, a bias of 0.5 gives 0.125 + 0.5 = 0.625 on Q0 and -0.25 + 0.5 = 0.25 on
  // Q1. With from_idle false and no bias, both drive at 0. With freq None, the clause has no
  // frequency parameter.
  const std::vector<Case> cases = {
      {"no sweep: the calibrated frequency stays",
       {{"freq", Value()}},
       {0.125, -0.25},
       {with({{"plateau", 1e-07}, {"amp", 0.5}, {"delta", 0}, {"beta", 0}}),
        with({{"plateau", 1e-07}, {"amp", 0.5}, {"delta", 0}, {"beta", 0}})}},
      {"absolute: the sweep value is the frequency", {{"absolute", true}}, {0.125, -0.25}, {drive(2e6), drive(2e6)}},
      {"from_idle false: the bias itself while driving",
       {{"from_idle", false}},
       {0, 0},
       {drive(4522300000.0), drive(4382300000.0)}},
      {"a bias is counted from the idle bias",
       {{"bias", 0.5}},
       {0.625, 0.25},
       {drive(4522300000.0), drive(4382300000.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = spectrum_context();
    const Value q = base::tuple({"Q0", "Q1"});
    base::Dict args{{"qubits", q},      {"qubits_read", q},  {"drive_amp", 0.5}, {"duration", 1e-07},
                    {"freq", 2e6},      {"from_idle", true}, {"absolute", false}};
    // Each case overrides only its own keys of the base arguments above.
    for (const auto& [k, v] : c.args) args.set(k, v);
    // The context is copied before the build so that the expected circuit's queries stay off ctx.
    const test_support::FixtureContext other(ctx);
    const Value circuit = t.build_circuit(args, ctx);
    EXPECT_EQ(circuit.repr(), spectrum_circuit(other, {"Q0", "Q1"}, c.drive_bias, c.clauses).repr());
    // The drive frequency is queried whatever the sweep holds.
    EXPECT_EQ(ctx.query_count("gate.R.Q1.params.frequency"), 1u);
  }
}

TEST_F(SpectrumTemplate, QueriesIdleBiasesThenDriveFrequenciesThenIdleBiases) {
  auto& t = load("spectrum");
  auto head = spectrum_context();
  // The set-up's queries, captured on a separate context, form the start of the expected list.
  korvendal::circuits::init_bias(head, {"Q0", "Q1"});
  auto relevant = [](const test_support::FixtureContext& c) {
    std::vector<std::string> keys;
    for (const auto& k : c.queried_keys())
      if (k.find("idle_bias") != std::string::npos || k.rfind("gate.R.", 0) == 0) keys.push_back(k);
    return keys;
  };
  std::vector<std::string> expected = relevant(head);
  // (Each drive frequency read from the settings set that the qubit's "R" entry plays.)
  for (const char* k : {"Q0.biaslst.idle_bias", "Q1.biaslst.idle_bias", "gate.R.Q0", "gate.R.Q0.params.frequency",
                        "gate.R.Q1", "gate.R.Q1.params.frequency", "Q0.biaslst.idle_bias", "Q1.biaslst.idle_bias"})
    expected.emplace_back(k);
  auto ctx = spectrum_context();
  const Value q = base::tuple({"Q0", "Q1"});
  // bias, from_idle and absolute are left out, yet the idle biases are still queried both before
  // the drive frequencies and after them.
  t.build_circuit({{"qubits", q}, {"qubits_read", q}, {"drive_amp", 0.5}, {"duration", 1e-07}, {"freq", 2e6}}, ctx);
  EXPECT_EQ(relevant(ctx), expected);
}

TEST_F(SpectrumTemplate, EmptyQubitsFailAtTheFirstDelay) {
  auto& t = load("spectrum");
  auto ctx = spectrum_context();
  try {
    // With no qubits, the builder fails where the wait needs a first qubit for its delay.
    t.build_circuit({{"qubits", Value(base::Tuple{})}, {"drive_amp", 0.5}, {"duration", 1e-07}}, ctx);
    ADD_FAILURE();
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "circuit_spectrum: qubits is empty: the delay statement needs a first qubit");
  }
}

TEST_F(SpectrumTemplate, DependsListsBiasAndChannelKeysOnlyWhenAsked) {
  auto& t = load("spectrum");
  struct Case {
    Value build, qubits;
    std::string expected;
  } cases[] = {
      {false, base::list({"Q0", "Q1"}), "[]"},
      {true, base::list({"Q0", "Q1"}),
       "['cfg:Q0.biaslst.idle_bias', 'cfg:Q1.biaslst.idle_bias', 'cfg:Q0.biaslst.iso_bias', "
       "'cfg:Q1.biaslst.iso_bias', 'cfg:Q0.channel.DDS', 'cfg:Q0.channel.Z', 'cfg:Q1.channel.DDS', "
       "'cfg:Q1.channel.Z', 'templates/initialization.py', ('templates/S21_template.py', {'qubits_use': ['Q0', "
       "'Q1']})]"},
      {1, base::list({}), "['templates/initialization.py', ('templates/S21_template.py', {'qubits_use': []})]"},
  };
  // In the cases, false gives an empty list. True lists the idle and iso biases of every qubit,
  // then each qubit's DDS and Z channels, then the two template entries with qubits_use. A value
  // of 1 also counts as true and, with no qubits, leaves only the template entries.
  for (const auto& c : cases) {
    t.set_var("build_dependencies", c.build);
    t.set_var("qubits", c.qubits);
    EXPECT_EQ(t.depends().repr(), c.expected);
  }
  // qubits None, with build_dependencies still 1 from the last case, makes depends raise
  // TypeError.
  t.set_var("qubits", Value());
  EXPECT_THROW(t.depends(), base::TypeError);
}

TEST_F(SpectrumTemplate, CalibrateSweepsTheDriveFrequencyWithTheChosenSignal) {
  auto& t = load("spectrum");
  const Value q = base::list({"Q0", "Q1"});
  // The signal 'population' replaces the default, and build_dependencies false keeps depends
  // empty.
  const korvendal::templates::Kwargs kwargs{{"qubits", q},          {"freq", base::list({4.5e9, 4.52e9})},
                                            {"drive_amp", 0.5},     {"duration", 1e-07},
                                            {"from_idle", true},    {"absolute", true},
                                            {"signal", "population"}, {"build_dependencies", false}};
  const Value rid = korvendal::razud_base::call_interface(t, {}, kwargs);
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Spectrum"));
  EXPECT_EQ(record["meta"]["shots"], Value(512));
  EXPECT_EQ(record["meta"]["axis"].repr(), "{'freq': {'def': [4500000000.0, 4520000000.0]}}");
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'drive_amp': 0.5, 'duration': 1e-07, "
            "'from_idle': True, 'absolute': True, 'signal': 'population'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{'qubits_read': 'qubits'}");
  // The data is stored under the name of the chosen signal.
  EXPECT_TRUE(record["data"].get("population") != nullptr);
  // Loading spectrum prints nothing, so the output is only the title line and the task id line.
  EXPECT_EQ(printed(), "Spectrum ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());

  // Without a sweep the recipe has no axis: one point at the calibrated frequency.
  const Value one = korvendal::razud_base::call_interface(t, {}, {{"freq", Value()}});
  const Value single = server().call("get_data_by_rid", {one});
  EXPECT_EQ(single["meta"]["axis"].repr(), "{}");
  EXPECT_EQ(single["meta"]["other"]["freq"], Value());
}

TEST_F(SpectrumTemplate, SignalThatIsNoTextIsRefusedBeforeAnyTask) {
  auto& t = load("spectrum");
  server().reset_test();
  try {
    // signal is not given, so it stays None and is rejected with a TypeError that names its type.
    korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q0"})}, {"freq", base::list({1e6})}});
    ADD_FAILURE();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "spectrum: signal must be the name of a signal such as 'population', not NoneType None");
  }
  // The check runs before the task starts: no task_begin call reaches the server and nothing is
  // printed.
  for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "task_begin");
  EXPECT_EQ(printed(), "");
}

TEST_F(SpectrumTemplate, LoadingOpensNoConnectionAndConvertsATupleSweep) {
  server().reset_test();
  auto& t = load("spectrum");
  // Loading this template makes no login call to the server.
  for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "login");
  EXPECT_EQ(t.name(), "Spectrum");
  EXPECT_EQ(t.timeout(), 0);
  // Every variable is None after load, because the module's input held none of them.
  EXPECT_EQ(Value(t.variables()).repr(),
            "{'qubits': None, 'build_dependencies': None, 'drive_amp': None, 'duration': None, 'freq': None, "
            "'from_idle': None, 'absolute': None, 'signal': None}");
  // Replacing the input and calling on_load again converts the tuple sweep into an array of reals.
  t.input() = base::Dict{{"freq", base::tuple({1e6, 2e6})}};
  t.on_load();
  EXPECT_EQ(t.var("freq").repr(), "array([1000000.0, 2000000.0])");
}

}  // namespace
