/*
 * Tests of the "S21vsflux_scan" template covering its one-point circuit, its calibration run and
 * its load step. Circuit tests build the template's output and an expected circuit on an equal
 * context, then compare the text forms of the two. The expected circuit is readfreq_circuit over
 * an init_bias head. Calibration tests go through call_interface against the harness server and
 * check the stored record, the printed lines and the restore hooks. Each test loads the template
 * afresh through the TemplateTest fixture.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "readfreq_support.hpp"

namespace {

using base::Value;
using korvendal::circuits::init_bias;
using korvendal::circuits::Keywords;
using korvendal::circuits::Names;
using template_test::r_idle;
using template_test::readfreq_circuit;
using template_test::TemplateTest;
using template_test::with;

class S21vsfluxTemplate : public TemplateTest {};

// Readout override for a qubit that carries the swept bias: its frequency, a fixed amp of 0.1 and
// the bias. A qubit that does not carry the bias gets the same clause without the "bias" entry, as
// the Q3 case below shows.
Value bias_clause(const Value& f, const Value& b) { return with({{"frequency", f}, {"amp", 0.1}, {"bias", b}}); }

// Both qubits are scanned and read, so the expected head biases each to 0.2, and each qubit gets
// two idle statements before the readout.
TEST_F(S21vsfluxTemplate, CircuitOfOnePointBiasesScannedQubitsAndReadsWithTheSweptBias) {
  auto& t = load("S21vsflux_scan");
  auto ctx = template_test::demo_context();
  const Value q12 = base::tuple({"Q1", "Q2"});
  const base::Dict args{{"qubits", q12},     {"read_bias", 0.2}, {"freq", 0.0},      {"absolute", true},
                        {"state", 0},        {"delay", 0.0},     {"qubits_read", q12}, {"qubits_scan", q12}};
  const Value circuit = t.build_circuit(args, ctx);

  // The expected circuit is built from a context made from ctx, so it reads the same demo settings
  // as the template did.
  const test_support::FixtureContext other(ctx);
  const Value expected = readfreq_circuit(
      init_bias(other, {"Q1", "Q2"}, {}, -3e-07, Keywords{{"Q1", 0.2}, {"Q2", 0.2}}), 0.0, "Q1",
      {r_idle("Q1"), r_idle("Q1"), r_idle("Q2"), r_idle("Q2")}, other, {"Q1", "Q2"},
      Keywords{{"Q1", bias_clause(5499000000.0, 0.2)}, {"Q2", bias_clause(5749000000.0, 0.2)}});
  EXPECT_EQ(circuit.repr(), expected.repr());
  // The swept bias stands in the set-up of the scanned qubits, and the offset
  // 0 reads each qubit at exactly its calibrated frequency.
  const std::string text = circuit.repr();
  EXPECT_NE(text.find("(('setBias', 'Z', 0.2, 5e-09), 'Q1')"), std::string::npos) << text;
  EXPECT_NE(text.find("(('Measure', 0, ('with', ('param:frequency', 5499000000.0), ('param:amp', 0.1), "
                      "('param:bias', 0.2))), 'Q1')"),
            std::string::npos);
  // Building a circuit prints nothing; only the calibration path writes lines.
  EXPECT_EQ(printed(), "");
}

TEST_F(S21vsfluxTemplate, ScanAndReadListsDecideWhoIsBiasedAndWhoCarriesTheBias) {
  auto& t = load("S21vsflux_scan");
  struct Case {
    const char* what;
    base::Dict args;  // over qubits ("Q1",), scan ("Q1",), read ("Q1",), bias 0.2, freq 0.0, absolute True
    Names head_qubits;
    Keywords head_bias;
    std::vector<Value> prep;
    Names read;
    Keywords clauses;
  };
  // Going by these cases, a read qubit carries the bias in its readout when it is in qubits,
  // whether or not it is scanned. The head biases a scanned qubit only when it is also in qubits.
  // The exception is an empty qubits list, which still leaves the scan list's bias in the head. A
  // repeated scan name gives a single head entry.
  const std::vector<Case> cases = {
      {"an empty scan list biases nobody; the readout still carries the bias",
       {{"qubits_scan", Value(base::Tuple{})}},
       {"Q1"},
       {},
       {r_idle("Q1"), r_idle("Q1")},
       {"Q1"},
       {{"Q1", bias_clause(5499000000.0, 0.2)}}},
      {"a scanned qubit outside qubits is not biased and reads without bias",
       {{"qubits_scan", base::tuple({"Q3"})}, {"qubits_read", base::tuple({"Q1", "Q3"})}},
       {"Q1"},
       {},
       {r_idle("Q1"), r_idle("Q1")},
       {"Q1", "Q3"},
       {{"Q1", bias_clause(5499000000.0, 0.2)}, {"Q3", with({{"frequency", 5999000000.0}, {"amp", 0.1}})}}},
      {"a repeated scan name gives one bias",
       {{"qubits_scan", base::tuple({"Q1", "Q1"})}},
       {"Q1"},
       {{"Q1", 0.2}},
       {r_idle("Q1"), r_idle("Q1")},
       {"Q1"},
       {{"Q1", bias_clause(5499000000.0, 0.2)}}},
      {"empty qubits: the set-up handles every qubit, nobody is prepared or carries the bias",
       {{"qubits", Value(base::Tuple{})}},
       {},
       {{"Q1", 0.2}},
       {},
       {"Q1"},
       {{"Q1", with({{"frequency", 5499000000.0}, {"amp", 0.1}})}}},
      {"the offset is added to the calibrated frequency although absolute is true",
       {{"freq", 1e6}},
       {"Q1"},
       {{"Q1", 0.2}},
       {r_idle("Q1"), r_idle("Q1")},
       {"Q1"},
       {{"Q1", bias_clause(5500000000.0, 0.2)}}},
      {"absolute false adds the calibrated bias",
       {{"absolute", false}},
       {"Q1"},
       {{"Q1", 0.2}},
       {r_idle("Q1"), r_idle("Q1")},
       {"Q1"},
       {{"Q1", bias_clause(5499000000.0, 0.7)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = template_test::demo_context();
    // Calibrated Measure bias of 0.5 for Q1. With absolute false the readout clause gets 0.2 + 0.5
    // = 0.7 while the head still sets 0.2. With freq 1e6 the readout frequency is 5499000000 +
    // 1000000 = 5500000000.
    ctx.set("gate.Measure.Q1.params.bias", 0.5);
    const Value q1 = base::tuple({"Q1"});
    base::Dict args{{"qubits", q1},  {"read_bias", 0.2}, {"freq", 0.0},       {"absolute", true},
                    {"state", 0},    {"delay", 0.0},     {"qubits_read", q1}, {"qubits_scan", q1}};
    // Dict::set replaces the base entry under the same key, so each case states only what it
    // changes.
    for (const auto& [k, v] : c.args) args.set(k, v);
    const test_support::FixtureContext other(ctx);
    const Value circuit = t.build_circuit(args, ctx);
    const Value expected = readfreq_circuit(init_bias(other, c.head_qubits, {}, -3e-07, c.head_bias), 0.0, "Q1",
                                            c.prep, other, c.read, c.clauses);
    EXPECT_EQ(circuit.repr(), expected.repr());
  }
}

TEST_F(S21vsfluxTemplate, CalibratedFrequencyIsTakenAsFloat) {
  auto& t = load("S21vsflux_scan");
  const Value q1 = base::tuple({"Q1"});
  const base::Dict args{{"qubits", q1}, {"read_bias", 0}, {"freq", 0},          {"absolute", true},
                        {"state", 0},   {"delay", 0.0},   {"qubits_read", q1}, {"qubits_scan", q1}};
  // Each stored frequency goes through a float conversion: an int becomes 5000000000.0 and a
  // string is parsed after its spaces. Text that is not a number, or None, raises an error whose
  // message names circuit_readfreq and the key it read.
  struct Case {
    Value stored;
    std::string result;  // the frequency override, or the error "Kind: text"
  } cases[] = {
      {5000000000, "('param:frequency', 5000000000.0)"},
      {" 5.5e9 ", "('param:frequency', 5500000000.0)"},
      {"abc", "ValueError: circuit_readfreq: gate.Measure.Q1.params.frequency: could not convert string to float: "
              "'abc'"},
      {Value(), "TypeError: circuit_readfreq: gate.Measure.Q1.params.frequency: float() argument must be a string "
                "or a real number, not 'NoneType'"},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    ctx.set("gate.Measure.Q1.params.frequency", c.stored);
    // A case that expects an error but gets a circuit still fails, because the error text never
    // appears in the circuit's text. A case that expects a circuit but throws fails on the
    // formatted message.
    try {
      const std::string text = t.build_circuit(args, ctx).repr();
      EXPECT_NE(text.find(c.result), std::string::npos) << text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.formatted(), c.result);
    }
  }
}

TEST_F(S21vsfluxTemplate, CalibrateSweepsBiasAndFrequencyAndPrintsTheQubitList) {
  auto& t = load("S21vsflux_scan");
  const Value q = base::list({"Q0", "Q1"});
  const Value rid = korvendal::razud_base::call_interface(t, {},
                                                          {{"qubits", q},
                                                           {"qubits_read", q},
                                                           {"qubits_scan", q},
                                                           {"freq", base::list({-1e6, 0.0, 1e6})},
                                                           {"read_bias", base::list({0.0, 0.1})},
                                                           {"plot", true}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("s21vsqflux"));
  EXPECT_EQ(record["meta"]["shots"], Value(512));
  // The axis lists read_bias before freq. The data's first two dimensions follow that order: 2
  // bias values by 3 offsets.
  EXPECT_EQ(record["meta"]["axis"].repr(),
            "{'read_bias': {'def': [0.0, 0.1]}, 'freq': {'def': [-1000000.0, 0.0, 1000000.0]}}");
  // The arguments that are not swept land in other, with the qubit lists turned into tuples. The
  // defaults for absolute, state and delay appear there too, along with the signal name; plot is
  // left out.
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'absolute': True, 'state': 0, 'delay': 0.0, 'qubits_read': ('Q0', 'Q1'), "
            "'qubits_scan': ('Q0', 'Q1'), 'signal': 'iq_avg'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{}");
  const auto& shape = record["data"]["iq_avg"].as_array().shape;
  ASSERT_GE(shape.size(), 2u);
  EXPECT_EQ(shape[0], 2u);
  EXPECT_EQ(shape[1], 3u);
  // The run prints the record title with the qubit list as given, then the dict holding the task
  // id.
  EXPECT_EQ(printed(), "s21vsqflux ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.var("plot"), Value(true));
  EXPECT_EQ(t.analyze(rid), Value());
}

TEST_F(S21vsfluxTemplate, BadVariablesFailBeforeAnyTask) {
  auto& t = load("S21vsflux_scan");
  const Value q = base::list({"Q0"});
  struct Case {
    const char* what;
    korvendal::templates::Kwargs kwargs;  // over the complete set below
    std::string error;
    bool hooks_set;  // whether the failure comes after the restore hooks
    bool printed;    // whether the line before the submission was printed
  };
  const std::vector<Case> cases = {
      {"no frequency sweep",
       {{"freq", Value()}},
       "TypeError: S21vsflux_scan: freq is None; give the readout-frequency offsets (Hz) to sweep as a list of numbers",
       false,
       false},
      {"no bias sweep",
       {{"read_bias", Value()}},
       "TypeError: S21vsflux_scan: read_bias is None; give the bias values to sweep as a list of numbers",
       false,
       false},
      {"no scan list",
       {{"qubits_scan", Value()}},
       "TypeError: S21vsflux_scan: qubits_scan must be a sequence of element names, not NoneType None",
       true,
       false},
      {"qubits as a tuple cannot take the preview's \"M0\"",
       {{"qubits", base::tuple({"Q0"})}},
       "TypeError: can only concatenate tuple (not \"list\") to tuple",
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server log and the output buffer are cleared so each case sees only its own calls and
    // lines.
    server().reset_test();
    out_->str("");
    korvendal::templates::Kwargs kwargs{{"qubits", q},
                                        {"qubits_read", q},
                                        {"qubits_scan", q},
                                        {"freq", base::list({0.0})},
                                        {"read_bias", base::list({0.0})}};
    // Kwargs holds name-value pairs, so an override replaces the value under the matching name in
    // place.
    for (const auto& [k, v] : c.kwargs)
      for (auto& [name, value] : kwargs)
        if (name == k) value = v;
    // A sentinel entry shows whether the run reached the hook step: the map is empty afterwards
    // only in cases where the failure came after that step.
    platform::razud::app::Recipe::before_the_task = {{"sentinel", 1}};
    try {
      korvendal::razud_base::call_interface(t, {}, kwargs);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.formatted(), c.error);
    }
    EXPECT_EQ(platform::razud::app::Recipe::before_the_task.empty(), c.hooks_set);
    EXPECT_EQ(printed(), c.printed ? "s21vsqflux ('Q0',)\n" : "");
    // No case reaches task_begin, even the one that printed the preview line.
    for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "task_begin");
  }
}

TEST_F(S21vsfluxTemplate, LoadTurnsTupleSweepsIntoArraysOnlyAtLoad) {
  auto& t = load("S21vsflux_scan");
  EXPECT_EQ(Value(t.variables()).repr(),
            "{'qubits': None, 'qubits_read': None, 'qubits_scan': None, 'freq': None, 'read_bias': None}");
  // Only on_load converts values: a tuple sweep becomes an array, a list stays a list and a tuple
  // of qubit names stays a tuple.
  t.input() = base::Dict{{"freq", base::tuple({1, 2})}, {"read_bias", base::list({0.1})}, {"qubits", base::tuple({"Q0"})}};
  t.on_load();
  EXPECT_EQ(t.var("freq").repr(), "array([1, 2])");
  EXPECT_EQ(t.var("read_bias").repr(), "[0.1]");
  EXPECT_EQ(t.var("qubits").repr(), "('Q0',)");
  // A tuple set by a caller afterwards stays a tuple.
  t.set_var("freq", base::tuple({1.0}));
  EXPECT_TRUE(t.var("freq").is_tuple());
  EXPECT_EQ(t.depends(), Value(base::List{}));
  EXPECT_EQ(t.name(), "s21vsqflux");
  EXPECT_EQ(t.timeout(), 604800);
}

}  // namespace
