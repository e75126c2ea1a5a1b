/*
 * Checks the opt_delta template from one-point circuits to a full calibration. Circuits are built
 * against demo-chip contexts and compared by repr. Full runs go through call_interface to the
 * harness's in-process server, and the stored record and printed lines are checked. Other tests
 * cover how the swept value becomes the 'param:delta' override, the builder's errors, the module
 * search path, the Ramsey dependency and what analysis requires. point() supplies the arguments of
 * one sweep point, with overrides replacing entries by key.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;
namespace circuits = korvendal::circuits;

class OptDeltaTemplate : public TemplateTest {};

// Key texts of a mapping in its iteration order, which the record tests compare with the order the
// template set them in.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d.as_dict()) out.push_back(k.as_text());
  return out;
}

// Holds the interpreter lock while reading the module search path, so the load test can compare it
// before and after.
std::vector<std::string> python_path() {
  korvendal::python::Gil gil;
  return korvendal::python::search_path();
}

// The arguments of one point as the recipe hands them, with overrides.
base::Dict point(std::initializer_list<base::Dict::Entry> overrides = {}) {
  // Defaults: Q0 and Q1 driven and read, a 20-ns delay per block, one repetition and a swept value
  // of zero.
  base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})}, {"qubits_read", base::tuple({"Q0", "Q1"})},
                  {"amp_which", "delta"}, {"delay", 2e-08}, {"N_list", 1}, {"amp", 0.0}};
  for (const auto& [k, v] : overrides) args.set(k, v);
  return args;
}

// There is no bias set-up. The opening delay sits on the first qubit before a barrier over all
// qubits. One repetition then gives each qubit R(0) twice and R(pi) twice, each with the swept
// value as override, then the delay. The readout repr loses its opening bracket, so it continues
// the list after the drive text's trailing comma.
TEST_F(OptDeltaTemplate, CircuitOfOnePointHasNoBiasSetUpAndFourPulsesPerBlock) {
  auto& t = load("opt_delta");
  auto ctx = template_test::demo_context();
  const std::string read = circuits::readout(ctx, {"Q0", "Q1"}).repr();
  const std::string w = "('with', ('param:delta', 0.0))";
  std::string drive;
  for (const char* q : {"'Q0'", "'Q1'"}) {
    drive += "(('R', 0, " + w + "), " + q + "), (('R', 0, " + w + "), " + q + "), ";
    drive += "(('R', 3.141592653589793, " + w + "), " + q + "), (('R', 3.141592653589793, " + w + "), " + q + "), ";
    drive += "(('Delay', 2e-08), " + std::string(q) + "), ";
  }
  const std::string expected =
      "[(('Delay', 0), 'Q0'), ('Barrier', ('Q0', 'Q1')), " + drive + read.substr(1);
  EXPECT_EQ(t.build_circuit(point(), ctx).repr(), expected);
}

// Without absolute the swept value stands, and true also keeps it. A false or zero absolute adds
// it to the calibration: 1000 + 25000 gives 26000, and -3e6 + 25000 gives -2975000. In every case
// the calibration is read exactly once per build.
TEST_F(OptDeltaTemplate, OverrideIsTheSweptValueOrItsOffsetFromTheCalibration) {
  auto& t = load("opt_delta");
  struct Case {
    Value absolute;  // none: not given (true)
    Value calibrated;
    Value amp;
    std::string pair;
  } cases[] = {
      {Value(), 1000, 0.0, "('param:delta', 0.0)"},
      {Value(), 1000, 5e9, "('param:delta', 5000000000.0)"},  // no clipping
      {true, 1000, 25000.0, "('param:delta', 25000.0)"},
      {false, 1000, 25000.0, "('param:delta', 26000.0)"},
      {false, -3e6, 25000.0, "('param:delta', -2975000.0)"},
      {0, 0, 0.0, "('param:delta', 0.0)"},  // a falsy absolute adds
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    ctx.set("gate.R.Q1.params.delta", c.calibrated);
    base::Dict args = point({{"qubits", base::tuple({"Q1"})}, {"amp", c.amp}});
    // Value() marks a case where absolute is left out of the arguments altogether.
    if (!c.absolute.is_none()) args.set("absolute", c.absolute);
    const std::string text = t.build_circuit(args, ctx).repr();
    EXPECT_NE(text.find("(('R', 3.141592653589793, ('with', " + c.pair + ")), 'Q1')"), std::string::npos)
        << c.absolute.repr() << " " << c.amp.repr() << ": " << text;
    EXPECT_EQ(ctx.query_count("gate.R.Q1.params.delta"), 1u);
  }
}

// qubits_ex moves the drive to other qubits, while the opening delay stays on the first of qubits.
// Each repetition adds five statements per driven qubit, so N 15 on one qubit gives 75 and N 0
// gives none.
TEST_F(OptDeltaTemplate, OpeningDelayDriveListAndRepetitions) {
  auto& t = load("opt_delta");
  auto ctx = template_test::demo_context();
  struct Case {
    const char* label;
    base::Dict args;
    std::string head;  // the opening delay and barrier
    std::size_t drive_count;
    std::string first_drive;  // target of the first drive statement
  } cases[] = {
      {"qubits_ex drives others", point({{"qubits_ex", base::tuple({"Q3"})}, {"init_delay", 1e-07}}),
       "[(('Delay', 1e-07), 'Q0'), ('Barrier', ('Q0', 'Q1')), ", 5, "Q3"},
      {"N 0", point({{"N_list", 0}}), "[(('Delay', 0), 'Q0'), ('Barrier', ('Q0', 'Q1')), ", 0, ""},
      {"one qubit, N 15", point({{"qubits", base::tuple({"Q2"})}, {"N_list", 15}}),
       "[(('Delay', 0), 'Q2'), ('Barrier', ('Q2',)), ", 75, "Q2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Value circuit = t.build_circuit(c.args, ctx);
    EXPECT_EQ(circuit.repr().substr(0, c.head.size()), c.head);
    // The readout follows qubits_read, which every case keeps at the default Q0 and Q1, even when
    // only Q2 is driven.
    const Value readout = circuits::readout(ctx, {"Q0", "Q1"}).to_value();
    // Two leading statements (delay and barrier), then the drive list, then the readout exactly as
    // the readout helper builds it.
    ASSERT_EQ(circuit.size(), 2 + c.drive_count + readout.size());
    for (std::size_t i = 0; i < readout.size(); ++i) EXPECT_EQ(circuit.at(2 + c.drive_count + i), readout.at(i));
    if (c.drive_count) {
      EXPECT_EQ(circuit.at(2).at(1), Value(c.first_drive));
    }
  }
}

// An empty qubits list fails with an IndexError, since the opening delay needs a first qubit.
TEST_F(OptDeltaTemplate, BuilderErrorsNameWhatWasWrong) {
  auto& t = load("opt_delta");
  auto ctx = template_test::demo_context();
  try {
    t.build_circuit(point({{"qubits", base::tuple({})}}), ctx);
    ADD_FAILURE() << "built without a qubit";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "circuit_opt_delta: qubits is empty, so no qubit carries the opening delay");
  }

  // The calibration is queried even when the swept value is used as it stands.
  auto missing = ctx;
  missing.remove("gate.R.Q0.params.delta");
  EXPECT_THROW(t.build_circuit(point(), missing), base::KeyError);

  auto text = ctx;
  // A text calibration passes while it is only read, and fails as a TypeError once absolute false
  // makes the builder add it.
  text.set("gate.R.Q0.params.delta", "1e3");
  EXPECT_NO_THROW(t.build_circuit(point(), text));
  try {
    t.build_circuit(point({{"absolute", false}}), text);
    ADD_FAILURE() << "a text calibration was added";
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "circuit_opt_delta: gate.R.Q0.params.delta must be a number, not str '1e3'");
  }
}

// A full run on Q0 and Q1 at stage 1. The population data is shaped as three repetition counts by
// 101 swept values by two qubits.
TEST_F(OptDeltaTemplate, CalibrateSweepsDetuningAndRepetitions) {
  auto& t = load("opt_delta");
  const Value rid =
      korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"stage", 1}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Opt_delta"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  const Value& other = record["meta"]["other"];
  EXPECT_EQ(keys(other), (std::vector<std::string>{"qubits", "qubits_read", "amp_which", "delay", "signal"}));
  EXPECT_EQ(other["signal"], Value("population"));
  // The list passed to call_interface comes back as a tuple.
  EXPECT_EQ(other["qubits"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(other["qubits_read"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(other["amp_which"], Value("delta"));
  EXPECT_EQ(other["delay"], Value(2e-08));
  const Value& axis = record["meta"]["axis"];
  EXPECT_EQ(keys(axis), (std::vector<std::string>{"N_list", "amp"}));
  EXPECT_EQ(axis["N_list"]["def"], Value(base::Array::integer({1, 5, 15})));
  // numpy's linspace(0, 2.5, 101) * 1e6: (k * 0.025 + 0) * 1e6, the last one 2.5e6.
  const auto& amp = axis["amp"]["def"].as_array();
  ASSERT_EQ(amp.size(), 101u);
  EXPECT_EQ(amp.reals()[0], 0.0);
  EXPECT_EQ(amp.reals()[1], 25000.0);
  EXPECT_EQ(base::repr_real(amp.reals()[3]), "75000.00000000001");
  EXPECT_EQ(base::repr_real(amp.reals()[6]), "150000.00000000003");
  EXPECT_EQ(amp.reals()[99], 2475000.0);
  EXPECT_EQ(amp.reals()[100], 2500000.0);
  EXPECT_EQ(record["data"]["population"].as_array().shape, (std::vector<std::size_t>{3, 101, 2}));

  // Loading printed the first line; the run adds the title with its qubits and the task id.
  EXPECT_EQ(printed(), "delta 1\nOpt_delta ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());
}

// opt_pipulse's extra entry is the harness's private working directory, which is the current path
// during the test.
TEST_F(OptDeltaTemplate, LoadingLeavesTheModuleSearchPathAlone) {
  const auto before = python_path();
  load("opt_delta");
  EXPECT_EQ(python_path(), before);
  // Its sibling puts the working directory first.
  load("opt_pipulse");
  const auto after = python_path();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.front(), std::filesystem::current_path().string());
}

// After a run on Q4 and Q5 at stage 2, the Ramsey dependency carries those qubits and that stage,
// as the pi-pulse template does when given them as variables.
TEST_F(OptDeltaTemplate, DependsOnTheSameRamseyRunAsThePiPulseOptimisation) {
  auto& t = load("opt_delta");
  korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q4", "Q5"})}, {"stage", 2}});
  auto& pi = load("opt_pipulse");
  pi.set_var("qubits", base::list({"Q4", "Q5"}));
  pi.set_var("stage", 2);
  EXPECT_EQ(t.depends(), pi.depends());
  EXPECT_EQ(t.depends().repr(),
            "[('templates/ramsey_template.py', {'qubits': ['Q4', 'Q5'], 'delta': 20000000.0, 'delay': 5e-07, "
            "'stage': 2})]");
}

TEST_F(OptDeltaTemplate, AnalyzeNeedsThePopulationAxesAndQubitsButNotAbsolute) {
  auto& t = load("opt_delta");
  // Stores a minimal record through a begun and finished task on the server and returns what
  // task_end gives back, which analyze is then handed.
  const auto store = [&](const Value& data, const Value& other) {
    const Value record = base::dict(
        {{"data", data},
         {"meta", base::dict({{"axis", base::dict({{"amp", base::dict({{"def", base::list({0.0})}})},
                                                   {"N_list", base::dict({{"def", base::list({1})}})}})},
                              {"other", other}})}});
    const Value begun = server().call("task_begin", {"t", "population", 1, base::list({})});
    return server().call("task_end", {begun["tid"], base::list({}), "finished", "", record});
  };
  const Value population = base::dict({{"population", base::list({0.5})}});
  const Value qubits = base::tuple({"Q0"});
  // With population data and both qubit lists, analysis returns None, with or without absolute.
  EXPECT_EQ(t.analyze(store(population, base::dict({{"qubits", qubits}, {"qubits_read", qubits}}))), Value());
  EXPECT_EQ(t.analyze(store(population,
                            base::dict({{"qubits", qubits}, {"qubits_read", qubits}, {"absolute", false}}))),
            Value());
  // Data without a population entry, or other without qubits_read, raises KeyError.
  EXPECT_THROW(t.analyze(store(base::dict({{"iq_avg", base::list({0.5})}}),
                               base::dict({{"qubits", qubits}, {"qubits_read", qubits}}))),
               base::KeyError);
  EXPECT_THROW(t.analyze(store(population, base::dict({{"qubits", qubits}}))), base::KeyError);
}

}  // namespace
