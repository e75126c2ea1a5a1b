/*
 * Tests of the "allxy_drag" template covering how one point's circuit is built from bias set-up,
 * drive blocks and readout, and how its DRAG coefficient is formed and checked. They also check
 * what loading does to the variables and what a calibration run stores. Circuit tests compare
 * against init_bias and readout from the circuits library on the same demo context. drive_part
 * cuts those two blocks off so only the drive statements remain. Calibration tests go through
 * call_interface and read the record back from the harness server.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;
namespace circuits = korvendal::circuits;

class AllxyDragTemplate : public TemplateTest {};

// Keys of a dict value in stored order, so tests check the order as well as the names.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d.as_dict()) out.push_back(k.as_text());
  return out;
}

// The arguments of one point as the recipe hands them, with overrides.
base::Dict point(std::initializer_list<base::Dict::Entry> overrides = {}) {
  base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})}, {"qubits_read", base::tuple({"Q0", "Q1"})},
                  {"N_repeat", 1}, {"pulsePair", 1}, {"lamb", -0.5}};
  for (const auto& [k, v] : overrides) args.set(k, v);
  return args;
}

// The statements between the bias set-up of `qubits` and the readout of
// `read`, after checking that both blocks are in place.
base::List drive_part(const Value& circuit, const base::Context& ctx, const circuits::Names& qubits,
                      const circuits::Names& read) {
  const Value bias = circuits::init_bias(ctx, qubits).to_value();
  const Value readout = circuits::readout(ctx, read).to_value();
  const auto& l = circuit.as_list();
  EXPECT_GE(l.size(), bias.size() + readout.size());
  EXPECT_EQ(Value(base::List(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(bias.size()))), bias);
  EXPECT_EQ(Value(base::List(l.end() - static_cast<std::ptrdiff_t>(readout.size()), l.end())), readout);
  return base::List(l.begin() + static_cast<std::ptrdiff_t>(bias.size()),
                    l.end() - static_cast<std::ptrdiff_t>(readout.size()));
}

TEST_F(AllxyDragTemplate, CircuitOfOnePointIsBiasSetUpBlocksAndReadout) {
  auto& t = load("allxy_drag");
  auto ctx = template_test::demo_context();
  const std::string bias = circuits::init_bias(ctx, {"Q0", "Q1"}).repr();
  const std::string read = circuits::readout(ctx, {"Q0", "Q1"}).repr();
  // Calibrated beta 0 of the demo chip plus lamb -0.5; pair 1: X, X, Y.
  const std::string w = "('with', ('param:beta', -0.5))";
  std::string drive;
  // Each qubit's three statements come in a row before the next qubit's: phase 0 twice, then
  // 1.5707963267948966.
  for (const char* q : {"'Q0'", "'Q1'"}) {
    drive += "(('R', 0, " + w + "), " + q + "), (('R', 0, " + w + "), " + q + "), (('R', 1.5707963267948966, " + w +
             "), " + q + "), ";
  }
  // The parts are joined as text: the bias list loses its closing bracket and the readout list its
  // opening one, so the drive statements sit inside a single list.
  const std::string expected = bias.substr(0, bias.size() - 1) + ", " + drive + read.substr(1);
  EXPECT_EQ(t.build_circuit(point(), ctx).repr(), expected);
}

TEST_F(AllxyDragTemplate, PulsePairOneSelectsXXYAndAnythingElseYYX) {
  auto& t = load("allxy_drag");
  auto ctx = template_test::demo_context();
  const Value half_pi(1.5707963267948966);
  const Value xxy = base::list({0, 0, half_pi});
  const Value yyx = base::list({half_pi, half_pi, 0});
  // Only values equal to 1 select X, X, Y. The bool true and the float 1.0 count as 1; the string
  // "1" does not.
  const std::pair<Value, Value> cases[] = {
      {1, xxy}, {1.0, xxy}, {true, xxy}, {0, yyx}, {2, yyx}, {-1, yyx}, {0.5, yyx}, {"1", yyx},
  };
  for (const auto& [pair, phases] : cases) {
    const base::List drive =
        drive_part(t.build_circuit(point({{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                                          {"pulsePair", pair}}),
                                   ctx),
                   ctx, {"Q0"}, {"Q0"});
    ASSERT_EQ(drive.size(), 3u) << pair.repr();
    base::List got;
    // Element 0 of a drive statement is the gate tuple, whose element 1 is the phase.
    for (const auto& s : drive) got.push_back(s.at(0).at(1));
    EXPECT_EQ(Value(got).repr(), phases.repr()) << pair.repr();
  }
}

TEST_F(AllxyDragTemplate, CoefficientIsTheCalibrationPlusTheOffsetWithoutBounds) {
  auto& t = load("allxy_drag");
  struct Case {
    Value calibrated;
    Value lamb;
    std::string pair;
  } cases[] = {
      {0.5, -0.2, "('param:beta', 0.3)"},
      {0.1, -0.5, "('param:beta', -0.4)"},
      {0, 0.5, "('param:beta', 0.5)"},
      {1, 2, "('param:beta', 3)"},
      {0.5, 40.0, "('param:beta', 40.5)"},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    // The coefficient is the calibration plus lamb with no range limit, e.g. 0.5 + 40.0 gives
    // 40.5. Two ints stay an int: 1 + 2 is written 3.
    ctx.set("gate.R.Q1.params.beta", c.calibrated);
    const std::string text =
        t.build_circuit(point({{"qubits", base::tuple({"Q1"})}, {"lamb", c.lamb}}), ctx).repr();
    EXPECT_NE(text.find("(('R', 0, ('with', " + c.pair + ")), 'Q1')"), std::string::npos)
        << c.calibrated.repr() << " + " << c.lamb.repr() << ": " << text;
  }
}

TEST_F(AllxyDragTemplate, DriveListAndRepetitionsOfTheWholeBlock) {
  auto& t = load("allxy_drag");
  struct Case {
    const char* label;
    base::Dict args;
    circuits::Names bias_qubits;
    circuits::Names read;
    std::vector<std::string> targets;
  } cases[] = {
      {"two qubits, N_repeat 2", point({{"N_repeat", 2}}), {"Q0", "Q1"}, {"Q0", "Q1"},
       {"Q0", "Q0", "Q0", "Q0", "Q0", "Q0", "Q1", "Q1", "Q1", "Q1", "Q1", "Q1"}},
      {"qubits_ex", point({{"qubits_ex", base::list({"Q4"})}, {"qubits_read", base::tuple({"Q1"})}}),
       {"Q0", "Q1"}, {"Q1"}, {"Q4", "Q4", "Q4"}},
      {"N_repeat 0", point({{"N_repeat", 0}}), {"Q0", "Q1"}, {"Q0", "Q1"}, {}},
      {"nothing read", point({{"qubits_read", base::tuple({})}}), {"Q0", "Q1"}, {}, {"Q0", "Q0", "Q0", "Q1", "Q1", "Q1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ctx = template_test::demo_context();
    // qubits_ex replaces the driven qubits while the bias set-up still covers qubits. N_repeat
    // repeats each qubit's three-statement block, so 2 repeats over two qubits give 12 statements,
    // six per qubit; N_repeat 0 drives nothing.
    const base::List drive = drive_part(t.build_circuit(c.args, ctx), ctx, c.bias_qubits, c.read);
    ASSERT_EQ(drive.size(), c.targets.size());
    for (std::size_t i = 0; i < drive.size(); ++i) EXPECT_EQ(drive[i].at(1), Value(c.targets[i])) << i;
    if (drive.size() == 6 * 2) {
      // The block repeats whole: X, X, Y, X, X, Y.
      EXPECT_EQ(drive[2].at(0).at(1), Value(1.5707963267948966));
      EXPECT_EQ(drive[3].at(0).at(1), Value(0));
    }
    // The calibration is read once per driven qubit, repeated or not.
    const std::string first = c.targets.empty() ? "Q0" : c.targets.front();
    EXPECT_EQ(ctx.query_count("gate.R." + first + ".params.beta"), 1u);
  }
}

TEST_F(AllxyDragTemplate, AnotherParameterNameIsReadAndOverridden) {
  auto& t = load("allxy_drag");
  auto ctx = template_test::demo_context();
  // The demo chip's alpha is 1.
  const std::string text =
      t.build_circuit(point({{"qubits", base::tuple({"Q0"})}, {"beta", "alpha"}, {"lamb", 0.5}}), ctx).repr();
  // Naming "alpha" makes the builder read that parameter, add lamb (1 + 0.5 = 1.5) and write it as
  // param:alpha; beta is neither queried nor written.
  EXPECT_NE(text.find("(('R', 0, ('with', ('param:alpha', 1.5))), 'Q0')"), std::string::npos) << text;
  EXPECT_EQ(text.find("param:beta"), std::string::npos);
  EXPECT_EQ(ctx.query_count("gate.R.Q0.params.beta"), 0u);
}

TEST_F(AllxyDragTemplate, BuilderErrorsNameWhatWasWrong) {
  auto& t = load("allxy_drag");
  auto ctx = template_test::demo_context();
  // A copy of the context whose Q0 beta is the string "0.1", which the builder refuses rather than
  // converting.
  auto text_beta = ctx;
  text_beta.set("gate.R.Q0.params.beta", "0.1");
  base::Dict no_lamb = point();
  no_lamb.erase("lamb");
  struct Case {
    base::Dict args;
    const base::Context* ctx;
    std::string message;
  } cases[] = {
      {no_lamb, &ctx, "circuit_drag() missing 1 required positional argument: 'lamb'"},
      {point({{"lamb", Value()}}), &ctx, "circuit_drag: lamb must be a number, not NoneType None"},
      {point({{"lamb", base::tuple({-0.5, 0.5})}}), &ctx, "circuit_drag: lamb must be a number, not tuple (-0.5, 0.5)"},
      {point(), &text_beta, "circuit_drag: gate.R.Q0.params.beta must be a number, not str '0.1'"},
      {point({{"N_repeat", 2.0}}), &ctx, "'float' object cannot be interpreted as an integer"},
  };
  for (const auto& c : cases) {
    try {
      t.build_circuit(c.args, *c.ctx);
      ADD_FAILURE() << "no error; expected " << c.message;
    } catch (const base::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(AllxyDragTemplate, LoadKeepsTruthyDefaultsAndTurnsATupleOffsetIntoAnArray) {
  auto& t = load("allxy_drag");
  // Loading prints one "drag 1" line, and each later on_load prints another.
  EXPECT_EQ(printed(), "drag 1\n");
  EXPECT_TRUE(t.var("qubits").is_none());
  EXPECT_EQ(t.var("stage"), Value(1));
  EXPECT_EQ(t.var("N_repeat"), Value(1));
  EXPECT_EQ(t.var("pulsePair").repr(), "[0, 1]");
  EXPECT_TRUE(t.var("lamb").is_none());

  // What the module's own steps make of the values that `input` holds.
  t.input().set("stage", 5);
  t.input().set("pulsePair", base::list({1}));
  t.input().set("lamb", base::tuple({-0.5, 0, 0.5}));
  t.on_load();
  EXPECT_EQ(t.var("stage"), Value(1));
  EXPECT_EQ(t.var("pulsePair").repr(), "[0, 1]");
  EXPECT_EQ(t.var("lamb"), Value(base::Array::real({-0.5, 0.0, 0.5})));
  t.input().set("lamb", base::list({-0.5, 0.5}));
  t.on_load();
  EXPECT_EQ(t.var("lamb").repr(), "[-0.5, 0.5]");
  EXPECT_EQ(printed(), "drag 1\ndrag 1\ndrag 1\n");
}

TEST_F(AllxyDragTemplate, CalibrateSweepsPairsAndOffsetsAndKeepsTheLastValues) {
  auto& t = load("allxy_drag");
  // Q1's width and beta are set on the server first, so the record shows those values while Q0
  // keeps the tree's.
  server().call("update", {"gate.R.Q1.params.width", 3e-08});
  server().call("update", {"gate.R.Q1.params.beta", 1.5e-10});
  const Value rid = korvendal::razud_base::call_interface(
      t, {},
      {{"qubits", base::list({"Q0", "Q1"})}, {"stage", 2}, {"N_repeat", 3}, {"pulsePair", base::list({0, 1})},
       {"lamb", base::list({-2e-10, 0.0, 2e-10})}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("allxy_drag"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  const Value& other = record["meta"]["other"];
  // stage is absent from other, and pulsePair and lamb appear only as axes.
  EXPECT_EQ(keys(other), (std::vector<std::string>{"qubits", "qubits_read", "N_repeat", "width", "R", "signal"}));
  // Each qubit's "R" pulse width as its circuits played it, and its other
  // settings, the DRAG coefficient that the offsets add to among them.
  EXPECT_EQ(other["width"], base::dict({{"Q0", tree("gate.R.Q0.params.width")}, {"Q1", 3e-08}}));
  EXPECT_EQ(other["R"]["Q1"]["beta"], Value(1.5e-10));
  EXPECT_EQ(other["R"]["Q0"]["amp"], tree("gate.R.Q0.params.amp"));
  EXPECT_EQ(keys(other["R"]["Q0"]), (std::vector<std::string>{"shape", "plateau", "frequency", "buffer", "amp", "beta",
                                                              "alpha", "delta", "eps", "channel"}));
  EXPECT_EQ(other["qubits"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(other["qubits_read"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(other["N_repeat"], Value(3));
  EXPECT_EQ(other["signal"], Value("population"));
  const Value& axis = record["meta"]["axis"];
  EXPECT_EQ(keys(axis), (std::vector<std::string>{"pulsePair", "lamb"}));
  EXPECT_EQ(axis["pulsePair"]["def"].repr(), "[0, 1]");
  EXPECT_EQ(axis["lamb"]["def"].repr(), "[-2e-10, 0.0, 2e-10]");
  // The first two dimensions follow the axis order: 2 pairs by 3 offsets.
  EXPECT_EQ(record["data"]["population"].as_array().shape, (std::vector<std::size_t>{2, 3, 2}));
  EXPECT_EQ(printed(), "drag 1\nallxy_drag ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());

  // A second run that names only the qubits keeps the other values.
  const Value again = korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q2"})}});
  const Value second = server().call("get_data_by_rid", {again});
  EXPECT_EQ(second["meta"]["other"]["N_repeat"], Value(3));
  // width lists only this run's qubits, while N_repeat and both axes carry over from the first
  // call.
  EXPECT_EQ(second["meta"]["other"]["width"], base::dict({{"Q2", tree("gate.R.Q2.params.width")}}));
  EXPECT_EQ(second["meta"]["axis"], axis);
}

TEST_F(AllxyDragTemplate, ATupleOffsetSetByACallIsNotSweptAndFailsTheTask) {
  auto& t = load("allxy_drag");
  try {
    // A tuple lamb given in a call is not turned into an array, because only on_load does that.
    // The builder therefore receives a tuple and raises.
    korvendal::razud_base::call_interface(
        t, {}, {{"qubits", base::list({"Q0"})}, {"lamb", base::tuple({-0.5, 0.5})}});
    ADD_FAILURE() << "a tuple offset was measured";
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "circuit_drag: lamb must be a number, not tuple (-0.5, 0.5)");
  }
  // The preview line is printed before the builder fails, and no result line follows.
  EXPECT_EQ(printed(), "drag 1\nallxy_drag ['Q0']\n");
}

TEST_F(AllxyDragTemplate, DependsOnNothingAndAnalyzeNeedsAnAveragedSignal) {
  auto& t = load("allxy_drag");
  EXPECT_EQ(t.depends(), Value(base::List{}));
  // Stores a finished task whose record holds the given signal name, with or without a lamb axis.
  // It returns what task_end answers, which analyze takes as its argument.
  const auto store = [&](const Value& signal, bool with_lamb) {
    Value axis = base::dict({{"pulsePair", base::dict({{"def", base::list({0, 1})}})}});
    if (with_lamb) axis.as_dict().set("lamb", base::dict({{"def", base::list({0.5})}}));
    const Value record = base::dict(
        {{"data", base::dict({{"iq_avg", base::list({1.0})}, {"population", base::list({0.5})}})},
         {"meta", base::dict({{"axis", axis},
                              {"other", base::dict({{"qubits", base::tuple({"Q0"})},
                                                    {"qubits_read", base::tuple({"Q0"})},
                                                    {"signal", signal}})}})}});
    const Value begun = server().call("task_begin", {"t", "population", 1, base::list({})});
    return server().call("task_end", {begun["tid"], base::list({}), "finished", "", record});
  };
  // analyze gives None for the signals iq_avg and population. The name iq raises IndexError, and a
  // record without a lamb axis raises KeyError.
  EXPECT_EQ(t.analyze(store("iq_avg", true)), Value());
  EXPECT_EQ(t.analyze(store("population", true)), Value());
  EXPECT_THROW(t.analyze(store("iq", true)), base::IndexError);
  EXPECT_THROW(t.analyze(store("population", false)), base::KeyError);
}

}  // namespace
