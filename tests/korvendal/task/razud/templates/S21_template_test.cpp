/*
 * Tests the S21 template, which sweeps a readout frequency over chosen qubits. Its builder makes
 * one circuit per sweep point: it prepares each qubit in a chosen state, then measures the read
 * qubits with readout clauses filled from calibrated values in the context and adjusted by the
 * builder arguments. call_interface and calibrate check their inputs, sweep with linspace, record
 * the result on the test server, and print each circuit and the task id; analyze reads that record
 * back. The fixture supplies load, the printed output and the server.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "readfreq_support.hpp"

namespace {

using base::Value;
using korvendal::circuits::Keywords;
using korvendal::circuits::Names;
using template_test::r_idle;
using template_test::readfreq_circuit;
using template_test::stmt;
using template_test::TemplateTest;
using template_test::with;

class S21Template : public TemplateTest {};

// The calibrated readout clause of a demo-chip qubit at frequency f.
Value full_clause(const Value& f) {
  // The clause the demo context yields unless arguments override it: the given frequency with the
  // calibrated amp 0.1 and the calibrated ring-up amp and time.
  return with({{"frequency", f}, {"amp", 0.1}, {"ring_up_amp", 0.15}, {"ring_up_time", 5e-08}});
}

TEST_F(S21Template, CircuitOfOnePointPreparesGroundStateAndReadsAtCalibratedFrequencyPlusOffset) {
  auto& t = load("S21_template");
  auto ctx = template_test::demo_context();
  // With absolute false, freq is an offset added to each calibrated readout frequency, so Q0's
  // 5.25e9 and Q1's 5.5e9 are their calibrations plus 1e6.
  const base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})}, {"freq", 1e6},   {"absolute", false},
                        {"state", 0},                         {"qubits_read", base::tuple({"Q0", "Q1"})}};
  const Value circuit = t.build_circuit(args, ctx);

  // The expected circuit is built from a second context made from ctx, through the same helpers:
  // bias initialisation, zero delay on Q0, two idle statements per qubit for state 0, then the two
  // clauses.
  const test_support::FixtureContext other(ctx);
  const Value expected = readfreq_circuit(
      korvendal::circuits::init_bias(other, {"Q0", "Q1"}), 0, "Q0", {r_idle("Q0"), r_idle("Q0"), r_idle("Q1"), r_idle("Q1")},
      other, {"Q0", "Q1"}, Keywords{{"Q0", full_clause(5250000000.0)}, {"Q1", full_clause(5500000000.0)}});
  EXPECT_EQ(circuit.repr(), expected.repr());
  // Pins the printed form of one Measure statement, so the comparison cannot pass when the format
  // changes on both sides alike.
  EXPECT_NE(circuit.repr().find("(('Measure', 0, ('with', ('param:frequency', 5250000000.0), ('param:amp', 0.1), "
                                "('param:ring_up_amp', 0.15), ('param:ring_up_time', 5e-08))), 'Q0')"),
            std::string::npos);
  // Every call prints the circuit it made.
  EXPECT_EQ(printed(), circuit.repr() + "\n");
}

TEST_F(S21Template, BuilderArgumentsChangePreparationClausesAndQueries) {
  auto& t = load("S21_template");
  const Value q01 = base::tuple({"Q0", "Q1"});
  const Value q0 = base::tuple({"Q0"});
  const Value r_q0 = stmt(base::tuple({"R", 0}), "Q0");
  const Value r12_q0 = stmt(base::tuple({"R12", 0}), "Q0");
  // Each case lists only the arguments it changes; the remaining fields default to reading Q0,
  // first read Q0 and no delay.
  struct Case {
    const char* what;
    base::Dict args;  // over qubits ("Q0",), freq 1e6, state 0, read ("Q0",)
    std::vector<Value> prep;
    Keywords clauses;
    std::vector<std::string> not_queried;
    Names read = {"Q0"};
    std::string first_read = "Q0";
    Value delay = 0;
  };
  const std::string mq0 = "gate.Measure.Q0.params.";
  // Numbers in the cases: read_bias 0.25 plus the bias 0.5 set below gives 0.75, while with
  // absolute the bias is 0.25 itself; JPA1's 7001000000 is its calibration 7e9 plus the 1e6
  // offset. State 1 prepares R twice, state 2 adds R12 twice, and state 3 or None prepares
  // nothing. not_queried lists the keys the builder must leave unasked.
  const std::vector<Case> cases = {
      {"absolute: the sweep value is the frequency",
       {{"absolute", true}, {"freq", 6e9}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", full_clause(6e9)}},
       {mq0 + "frequency"}},
      {"power 0 is the amplitude 0",
       {{"power", 0}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", with({{"frequency", 5250000000.0}, {"amp", 0}, {"ring_up_amp", 0.15}, {"ring_up_time", 5e-08}})}},
       {mq0 + "amp"}},
      {"given ring-up values are not queried",
       {{"ring_up_amp", 0.3}, {"ring_up_time", 1e-07}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", with({{"frequency", 5250000000.0}, {"amp", 0.1}, {"ring_up_amp", 0.3}, {"ring_up_time", 1e-07}})}},
       {mq0 + "ring_up_amp", mq0 + "ring_up_time"}},
      {"read_bias is added to the calibrated bias and drops the ring-up entries",
       {{"read_bias", 0.25}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", with({{"frequency", 5250000000.0}, {"amp", 0.1}, {"bias", 0.75}})}},
       {}},
      {"read_bias with absolute is the bias itself",
       {{"read_bias", 0.25}, {"absolute", true}, {"freq", 6e9}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", with({{"frequency", 6e9}, {"amp", 0.1}, {"bias", 0.25}})}},
       {mq0 + "bias", mq0 + "frequency"}},
      {"a read qubit outside qubits gets frequency and amplitude only",
       {{"read_bias", 0.25}, {"qubits_read", q01}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", with({{"frequency", 5250000000.0}, {"amp", 0.1}, {"bias", 0.75}})},
        {"Q1", with({{"frequency", 5500000000.0}, {"amp", 0.1}})}},
       {"gate.Measure.Q1.params.bias", "gate.Measure.Q1.params.ring_up_amp"},
       {"Q0", "Q1"}},
      {"ex_nobias prepares the read qubits; the delay is on the first of them",
       {{"ex_nobias", 1}, {"qubits_read", base::tuple({"Q1"})}},
       {r_idle("Q1"), r_idle("Q1")},
       {{"Q0", full_clause(5250000000.0)}, {"Q1", with({{"frequency", 5500000000.0}, {"amp", 0.1}})}},
       {},
       {"Q1"},
       "Q1"},
      {"a JPA is not prepared but is read",
       {{"ex_nobias", true}, {"qubits_read", base::tuple({"Q0", "JPA1"})}},
       {r_idle("Q0"), r_idle("Q0")},
       {{"Q0", full_clause(5250000000.0)}, {"JPA1", with({{"frequency", 7001000000.0}, {"amp", 0.2}})}},
       {},
       {"Q0", "JPA1"}},
      {"state 1", {{"state", 1}}, {r_q0, r_q0}, {{"Q0", full_clause(5250000000.0)}}, {}},
      {"state True counts as 1", {{"state", true}}, {r_q0, r_q0}, {{"Q0", full_clause(5250000000.0)}}, {}},
      {"state 2", {{"state", 2}}, {r_q0, r_q0, r12_q0, r12_q0}, {{"Q0", full_clause(5250000000.0)}}, {}},
      {"state 3 prepares nothing", {{"state", 3}}, {}, {{"Q0", full_clause(5250000000.0)}}, {}},
      {"state None prepares nothing", {{"state", Value()}}, {}, {{"Q0", full_clause(5250000000.0)}}, {}},
      {"delay", {{"delay", 1e-07}}, {r_idle("Q0"), r_idle("Q0")}, {{"Q0", full_clause(5250000000.0)}}, {}, {"Q0"},
       "Q0", 1e-07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = template_test::demo_context();
    // Gives Q0 a calibrated bias, which read_bias is added to, and JPA1 its readout values.
    ctx.set(mq0 + "bias", 0.5);
    ctx.set("gate.Measure.JPA1.params.frequency", 7e9);
    ctx.set("gate.Measure.JPA1.params.amp", 0.2);
    base::Dict args{{"qubits", q0}, {"freq", 1e6}, {"state", 0}, {"qubits_read", q0}};
    // Case arguments override or extend the shared base arguments.
    for (const auto& [k, v] : c.args) args.set(k, v);
    const test_support::FixtureContext other(ctx);
    // Counts on ctx are reset right before the build, so the setup above does not count as
    // queries.
    ctx.reset_counts();
    const Value circuit = t.build_circuit(args, ctx);
    const Value expected = readfreq_circuit(korvendal::circuits::init_bias(other, {"Q0"}), c.delay, c.first_read,
                                            c.prep, other, c.read, c.clauses);
    EXPECT_EQ(circuit.repr(), expected.repr());
    for (const auto& key : c.not_queried) EXPECT_FALSE(template_test::queried(ctx, key)) << key;
  }
}

// Frequency, amp and both ring-up values are queried, then bias; the ring-up values are asked for
// even with read_bias, although read_bias drops them from the clause.
TEST_F(S21Template, CalibratedValuesAreQueriedFrequencyFirstThenAmplitudeAndRingUp) {
  auto& t = load("S21_template");
  auto ctx = template_test::demo_context();
  ctx.set("gate.Measure.Q0.params.bias", 0.5);
  ctx.reset_counts();
  t.build_circuit({{"qubits", base::tuple({"Q0"})}, {"freq", 0.0}, {"state", 0}, {"read_bias", 0.1},
                   {"qubits_read", base::tuple({"Q0"})}},
                  ctx);
  std::vector<std::string> measure_keys;
  // rfind(prefix, 0) == 0 is a prefix test, keeping only the Measure keys.
  for (const auto& k : ctx.queried_keys())
    if (k.rfind("gate.Measure.", 0) == 0) measure_keys.push_back(k);
  EXPECT_EQ(measure_keys, (std::vector<std::string>{
                              "gate.Measure.Q0.params.frequency", "gate.Measure.Q0.params.amp",
                              "gate.Measure.Q0.params.ring_up_amp", "gate.Measure.Q0.params.ring_up_time",
                              "gate.Measure.Q0.params.bias"}));
}

TEST_F(S21Template, BuilderErrorsNameTheProblem) {
  auto& t = load("S21_template");
  auto ctx = template_test::demo_context();
  // Q1's calibrated frequency is None, so in the third case adding the 1e6 offset fails with
  // Python's TypeError.
  ctx.set("gate.Measure.Q1.params.frequency", Value());
  struct Case {
    base::Dict args;
    std::string kind, message;
  } cases[] = {
      {{{"qubits", base::tuple({"Q0"})}, {"freq", 0.0}, {"state", 0}, {"qubits_read", Value(base::Tuple{})}},
       "IndexError",
       "circuit_readfreq: qubits_read is empty: the delay statement needs a first read qubit"},
      {{{"qubits", base::tuple({"Q0"})}, {"state", 0}, {"qubits_read", base::tuple({"Q0"})}},
       "TypeError",
       "circuit_readfreq() missing 1 required positional argument: 'freq'"},
      {{{"qubits", base::tuple({"Q1"})}, {"freq", 1e6}, {"state", 0}, {"qubits_read", base::tuple({"Q1"})}},
       "TypeError",
       "unsupported operand type(s) for +: 'float' and 'NoneType'"},
  };
  // An empty qubits_read leaves no first read qubit for the delay, and a missing freq is a missing
  // positional argument of circuit_readfreq; each case must throw its named kind with exactly this
  // message.
  for (const auto& c : cases) {
    try {
      t.build_circuit(c.args, ctx);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// linspace gives a one-dimensional array of num reals from start to stop: one point is start
// alone, zero points an empty array, and a negative count throws ValueError.
TEST_F(S21Template, SweepFollowsNumpysLinspace) {
  using korvendal::templates::linspace;
  struct Case {
    double start, stop;
    std::int64_t num;
    std::vector<double> values;
  } cases[] = {
      {-4e7, 4e7, 5, {-4e7, -2e7, 0.0, 2e7, 4e7}},
      // Offsets computed as i * step, then start added: not start + i * (stop - start) / (num - 1).
      {-0.3, 0.3, 7, {-0.3, -0.2, -0.1, 0.0, 0.09999999999999998, 0.19999999999999996, 0.3}},
      {5, 5, 3, {5.0, 5.0, 5.0}},
      {1e6, 2e6, 1, {1e6}},
      {1, 2, 0, {}},
  };
  for (const auto& c : cases) {
    const Value v = linspace(c.start, c.stop, c.num);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.as_array().shape, std::vector<std::size_t>{c.values.size()});
    EXPECT_EQ(v.as_array().reals(), c.values) << v.repr();
  }
  // The 101 points of the tool's default sweep: 800 kHz apart, both ends exact.
  const Value sweep = linspace(-4e7, 4e7, 101);
  const auto& d = sweep.as_array().reals();
  ASSERT_EQ(d.size(), 101u);
  // The step is 8e7 / 100 = 8e5, so the second point is -4e7 + 8e5 = -39200000 and the point at i
  // = 50 lands exactly on 0.
  EXPECT_EQ(d[1], -39200000.0);
  EXPECT_EQ(d[50], 0.0);
  EXPECT_EQ(d[100], 4e7);
  try {
    linspace(0, 1, -1);
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Number of samples, -1, must be non-negative.");
  }
}

TEST_F(S21Template, CalibrateSweepsTheReadoutFrequencyAndPrintsTheTaskIdLine) {
  auto& t = load("S21_template");
  server().reset_test();
  // The variables are passed as a mapping; five points from -4e7 to 4e7 give an axis spaced 2e7
  // apart. The record's other holds the builder arguments except the swept freq, plus the signal,
  // and link ties qubits_read to qubits.
  const Value rid = korvendal::razud_base::call_interface(t, {},
                                                          {{"qubits_use", base::list({"Q0", "Q1"})},
                                                           {"frequency_start", -4e7},
                                                           {"frequency_end", 4e7},
                                                           {"sample_num", 5}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("s21"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  EXPECT_EQ(record["meta"]["axis"].repr(), "{'freq': {'def': array([-40000000.0, -20000000.0, 0.0, 20000000.0, "
                                           "40000000.0])}}");
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'absolute': False, 'state': 0, 'qubits_read': ('Q0', 'Q1'), "
            "'signal': 'iq_avg'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{'qubits_read': 'qubits'}");
  EXPECT_EQ(record["data"]["iq_avg"].as_array().shape.at(0), 5u);

  // The printed line, one circuit per point, then the task-id line.
  const std::string out = printed();
  const std::string tid_line = "{'tid': " + record["tid"].repr() + "}\n";
  EXPECT_EQ(out.rfind("s21 ('Q0', 'Q1')\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - tid_line.size()), tid_line);
  std::size_t circuits = 0;
  // Each printed circuit starts a line with "[('!path'"; the search restarts one past each hit,
  // counting one circuit per sweep point.
  for (std::size_t p = out.find("\n[('!path'"); p != std::string::npos; p = out.find("\n[('!path'", p + 1)) ++circuits;
  EXPECT_EQ(circuits, 5u) << out;
  // analyze of a complete sweep record returns None.
  EXPECT_EQ(t.analyze(rid), Value());
}

TEST_F(S21Template, CalibrateReturnsResultAndRecordId) {
  auto& t = load("S21_template");
  // Variables are set directly; calibrate returns the result and the record id, and a one-point
  // sweep from 0 to 0 records the axis [0.0].
  t.set_var("qubits_use", base::list({"Q2"}));
  t.set_var("frequency_start", 0);
  t.set_var("frequency_end", 0);
  t.set_var("sample_num", 1);
  const Value pair = t.calibrate();
  ASSERT_TRUE(pair.is_tuple());
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair.at(0)["iq_avg"].is_array());
  const Value record = server().call("get_data_by_rid", {pair.at(1)});
  EXPECT_EQ(record["meta"]["axis"]["freq"]["def"].repr(), "array([0.0])");
}

// sample_num 2.5 fails the integer check, -1 the sign check and 0 the at-least-one check. Each
// case must throw before the server sees task_begin, and no task-id line may be printed.
TEST_F(S21Template, BadSweepOrQubitsFailBeforeAnyTask) {
  auto& t = load("S21_template");
  struct Case {
    Value qubits, start, sample_num;
    std::string kind, message;
  } cases[] = {
      {Value(), 0.0, 3, "TypeError", "S21_template: qubits_use must be a sequence of element names, not NoneType None"},
      {base::list({"Q0"}), Value(), 3, "TypeError",
       "S21_template: frequency_start must be a number (Hz), not NoneType None"},
      {base::list({"Q0"}), 0.0, 2.5, "TypeError",
       "S21_template: sample_num must be an integer number of sweep points, not float 2.5"},
      {base::list({"Q0"}), 0.0, -1, "ValueError", "S21_template: sample_num must not be negative, got -1"},
      {base::list({"Q0"}), 0.0, 0, "ValueError",
       "S21_template: sample_num must be at least 1 for the sweep to have a point, got 0"},
  };
  for (const auto& c : cases) {
    server().reset_test();
    try {
      korvendal::razud_base::call_interface(
          t, {}, {{"qubits_use", c.qubits}, {"frequency_start", c.start}, {"frequency_end", 1e6}, {"sample_num", c.sample_num}});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
    // The reset at the top of each case clears the server's calls, so only this case's calls are
    // checked.
    for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "task_begin");
  }
  EXPECT_EQ(printed().find("{'tid'"), std::string::npos);
}

TEST_F(S21Template, AnalyzeFailsWithTheFirstFieldTheRecordLacks) {
  auto& t = load("S21_template");
  // Stores a finished record of the given contents and gives its id.
  auto store = [&](const Value& record) {
    // task_begin gives a tid; task_end, given the status finished and the record, returns the id
    // that analyze reads.
    const Value tid = server().call("task_begin", {"s21", "iq_avg", 1024})["tid"];
    return server().call("task_end", {tid, base::list({}), "finished", "", record});
  };
  const Value complete = base::dict(
      {{"data", base::dict({{"iq_avg", base::list({1.0})}})},
       {"meta", base::dict({{"axis", base::dict({{"freq", base::dict({{"def", base::list({0.0})}})}})},
                            {"other", base::dict({{"qubits_read", base::tuple({"Q0"})}, {"absolute", false}})}})}});
  // The complete record passes. Each case drops one field that analyze reads: data.iq_avg,
  // meta.axis.freq or meta.other.absolute; the KeyError carries the quoted name of the missing
  // field.
  EXPECT_EQ(t.analyze(store(complete)), Value());
  struct Case {
    Value record;
    std::string key;
  } cases[] = {
      {base::dict({{"data", base::dict({{"population", base::list({1.0})}})}, {"meta", complete["meta"]}}), "'iq_avg'"},
      {base::dict({{"data", complete["data"]},
                   {"meta", base::dict({{"axis", base::dict({})}, {"other", complete["meta"]["other"]}})}}),
       "'freq'"},
      {base::dict({{"data", complete["data"]},
                   {"meta", base::dict({{"axis", complete["meta"]["axis"]},
                                        {"other", base::dict({{"qubits_read", base::tuple({"Q0"})}})}})}}),
       "'absolute'"},
  };
  for (const auto& c : cases) {
    const Value rid = store(c.record);
    try {
      t.analyze(rid);
      ADD_FAILURE() << c.key;
    } catch (const base::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.key);
    }
  }
}

// Loading logs in to the server exactly once; the template is named s21, has an empty dependency
// list, and all four variables start as None.
TEST_F(S21Template, LoadingLogsInAndLeavesEveryVariableNone) {
  server().reset_test();
  auto& t = load("S21_template");
  int logins = 0;
  for (const auto& call : server().calls()) logins += call.items()[0].as_text() == "login";
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(t.name(), "s21");
  EXPECT_EQ(t.timeout(), 604800);
  EXPECT_EQ(Value(t.variables()).repr(),
            "{'qubits_use': None, 'frequency_start': None, 'frequency_end': None, 'sample_num': None}");
  EXPECT_EQ(t.depends(), Value(base::List{}));
}

}  // namespace
