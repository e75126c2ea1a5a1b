/*
 * Tests the "ramsey_template" template. It checks a one-delay circuit, spliced by repr between
 * init_bias and readout, and the second R phase for several delays and phi values. It also checks
 * the delay axis a calibrate call stores, the arguments refused before submitting, depends and
 * load defaults, and analyze refusing a single-shot record. RamseyTemplate::run sends keyword
 * arguments through call_interface, while point builds the one-point dict that the circuit tests
 * pass to build_circuit.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;

class RamseyTemplate : public TemplateTest {
 protected:
  // load returns the same template for a name in this harness, so each run leaves its values in
  // that template's variables, where later checks read them.
  Value run(const korvendal::templates::Kwargs& kwargs) {
    return korvendal::razud_base::call_interface(load("ramsey_template"), {}, kwargs);
  }
};

// Two qubits, both read, with detuning 2e7. phi is set only when given, so the default Value()
// leaves it out and the template's own default applies.
base::Dict point(const Value& delay, const Value& phi = Value()) {
  base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})},
                  {"qubits_read", base::tuple({"Q0", "Q1"})},
                  {"delta", 2e7},
                  {"delay", delay}};
  if (!phi.is_none()) args.set("phi", phi);
  return args;
}

TEST_F(RamseyTemplate, CircuitOfOneDelayAdvancesTheSecondPhase) {
  auto& t = load("ramsey_template");
  auto ctx = template_test::demo_context();
  std::string head = korvendal::circuits::init_bias(ctx, {"Q0", "Q1"}).to_value().repr();
  std::string tail = korvendal::circuits::readout(ctx, {"Q0", "Q1"}).to_value().repr();
  // Dropping the closing bracket of the bias list and the opening bracket of the readout list lets
  // both join around the middle steps as one list repr.
  head.pop_back();
  tail.erase(0, 1);
  // Point 5 of the 20 MHz sweep: 2.5e-08 s, half a detuning period.
  const std::string expected = head +
                               ", (('R', 0), 'Q0'), (('R', 0), 'Q1'), ('Barrier', ('Q0', 'Q1')), "
                               "(('Delay', 2.5e-08), 'Q0'), ('Barrier', ('Q0', 'Q1')), "
                               "(('R', 3.141592653589793), 'Q0'), (('R', 3.141592653589793), 'Q1'), "
                               "('Barrier', ('Q0', 'Q1')), " +
                               tail;
  // Delay 5 × 5e-09 = 2.5e-08 s. Then 2e7 × 2.5e-08 = 0.5 turns, and × 2π that gives the π printed
  // in the second R.
  EXPECT_EQ(t.build_circuit(point(5 * 5e-09), ctx).repr(), expected);
}

TEST_F(RamseyTemplate, SecondPhaseAtDelayZeroIsPhi) {
  auto& t = load("ramsey_template");
  auto ctx = template_test::demo_context();
  struct Case {
    Value delay, phi;
    std::string second;
  } cases[] = {
      {0.0, Value(), "(('R', 0.0), 'Q0'), (('R', 0.0), 'Q1')"},
      {0.0, 0.5, "(('R', 0.5), 'Q0'), (('R', 0.5), 'Q1')"},
      {1e-08, 0.5, "(('R', " + base::repr_real(2e7 * 1e-08 * 2 * M_PI + 0.5) + "), 'Q0')"},
  };
  // In the third case, 2e7 × 1e-08 × 2π ≈ 1.2566, plus phi 0.5 ≈ 1.757, formatted by repr_real so
  // the text matches exactly. At delay 0 the phase is phi itself, or 0.0 when phi is absent.
  for (const auto& c : cases) {
    const std::string text = t.build_circuit(point(c.delay, c.phi), ctx).repr();
    EXPECT_NE(text.find(c.second), std::string::npos) << c.delay.repr() << text;
  }
  base::Dict empty = point(0.0);
  empty.set("qubits", Value(base::Tuple{}));
  // With an empty qubits tuple the build raises IndexError.
  EXPECT_THROW(t.build_circuit(empty, ctx), base::IndexError);
}

// The delay item: np.arange(0, delay, 1 / delta / scale), point k = k * step.
TEST_F(RamseyTemplate, CalibrateSweepsDelaysOfOneTenthOfTheDetuningPeriod) {
  struct Case {
    Value scale;
    std::size_t count;
    double step, last;
  } cases[] = {
      {10, 100, 5e-09, 4.95e-07},
      {20, 200, 2.5e-09, 4.975e-07},
  };
  // With delta 2e7 and delay 5e-07, scale 10 gives a step of 5e-09 and 5e-07 / 5e-09 = 100 points,
  // the last 99 × 5e-09 = 4.95e-07. Scale 20 gives a step of 2.5e-09, 200 points, and a last point
  // of 4.975e-07.
  for (const auto& c : cases) {
    const Value rid = run({{"qubits", base::list({"Q0", "Q1"})},
                           {"stage", 1},
                           {"delta", 2e7},
                           {"delay", 5e-07},
                           {"scale", c.scale}});
    const Value record = server().call("get_data_by_rid", {rid});
    const auto& delays = record["meta"]["axis"]["delay"]["def"].as_array().reals();
    ASSERT_EQ(delays.size(), c.count);
    // Each recorded delay must equal k × step exactly, not just within a tolerance.
    for (std::size_t k = 0; k < delays.size(); ++k) ASSERT_EQ(delays[k], static_cast<double>(k) * c.step) << k;
    EXPECT_EQ(delays.back(), c.last);
    EXPECT_EQ(record["title"], Value("Ramsey"));
    EXPECT_EQ(record["meta"]["shots"], Value(1024));
    // stage and scale do not appear among the record's other arguments, although the call passed
    // them.
    EXPECT_EQ(record["meta"]["other"].repr(),
              "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'delta': 20000000.0, 'signal': 'population'}");
    EXPECT_EQ(record["data"]["population"].as_array().shape.at(0), c.count);
    EXPECT_EQ(load("ramsey_template").analyze(rid), Value());
    const std::string out = printed();
    // printed accumulates across both cases, so each run's title line and tid line must end the
    // output so far.
    EXPECT_TRUE(out.ends_with("Ramsey ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n")) << out;
  }
  EXPECT_TRUE(printed().starts_with("ramsey 1\n"));
}

// A sweep that cannot be measured is refused before anything is printed or
// submitted.
TEST_F(RamseyTemplate, UnmeasurableSweepsAreRefusedBeforeSubmitting) {
  // The cases cover zero as int and float, non-numbers, an infinite scale, negative values, and
  // delay 0. They also cover a step of 1 / 1e-300 / 1, printed as 9.999999999999999e+299, which is
  // longer than the delay of 1e-30.
  struct Case {
    Value delta, delay, scale;
    std::string kind, message;
  } cases[] = {
      {0, 5e-07, 10, "ValueError", "ramsey_template: delta must not be 0 (the delay step is 1 / delta / scale)"},
      {0.0, 5e-07, 10, "ValueError", "ramsey_template: delta must not be 0 (the delay step is 1 / delta / scale)"},
      {2e7, 5e-07, 0, "ValueError", "ramsey_template: scale must not be 0 (the delay step is 1 / delta / scale)"},
      {Value(), 5e-07, 10, "TypeError", "ramsey_template: delta must be a number, not NoneType None"},
      {"2e7", 5e-07, 10, "TypeError", "ramsey_template: delta must be a number, not str '2e7'"},
      {2e7, Value(), 10, "TypeError", "ramsey_template: delay must be a number, not NoneType None"},
      {2e7, base::list({5e-07}), 10, "TypeError", "ramsey_template: delay must be a number, not list [5e-07]"},
      {2e7, 5e-07, Value(), "TypeError", "ramsey_template: scale must be a number, not NoneType None"},
      {2e7, 5e-07, INFINITY, "ValueError", "ramsey_template: scale must be finite, not inf"},
      {-2e7, 5e-07, 10, "ValueError",
       "ramsey_template: delta must be positive, not -20000000.0 (the delays run from 0 up to delay in steps of 1 / "
       "delta / scale)"},
      {2e7, 5e-07, -10, "ValueError",
       "ramsey_template: scale must be positive, not -10 (the delays run from 0 up to delay in steps of 1 / delta / "
       "scale)"},
      {1e-300, 1e-30, 1, "ValueError",
       "ramsey_template: delay 1e-30 is too short for the delays from 0 up to delay in steps of 1 / delta / scale = "
       "9.999999999999999e+299"},
      {2e7, 0, 10, "ValueError",
       "ramsey_template: delay must be above 0, not 0 (the delays run from 0 up to delay, which is left out)"},
  };
  auto& t = load("ramsey_template");
  for (const auto& c : cases) {
    // The log is cleared per case, so the task_begin check sees only that case's calls.
    server().reset_test();
    try {
      run({{"qubits", base::list({"Q0"})}, {"delta", c.delta}, {"delay", c.delay}, {"scale", c.scale}});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.message;
      EXPECT_EQ(e.message(), c.message);
    }
    for (const auto& call : server().calls()) EXPECT_NE(call.items()[0].as_text(), "task_begin") << c.message;
  }
  // Only the line printed at load is there; no refused call printed anything. The last case's
  // delay of 0 stays in the variables.
  EXPECT_EQ(printed(), "ramsey 1\n");
  // The variables keep the last call's values.
  EXPECT_EQ(t.var("delay"), Value(0));
}

TEST_F(RamseyTemplate, DependsNamesTheSingleShotTemplateWithTheCurrentValues) {
  auto& t = load("ramsey_template");
  // depends carries the current qubits and stage: None and 1 before any run, then the values the
  // run passed.
  EXPECT_EQ(t.depends().repr(), "[('templates/singleshot_template.py', {'qubits': None, 'stage': 1})]");
  run({{"qubits", base::list({"Q2"})}, {"stage", 3}, {"delta", 2e7}, {"delay", 5e-08}, {"scale", 10}});
  EXPECT_EQ(t.depends().repr(), "[('templates/singleshot_template.py', {'qubits': ['Q2'], 'stage': 3})]");
}

TEST_F(RamseyTemplate, LoadUsesTheTruthyDefaultsWhateverTheInputHolds) {
  // A fresh template from the factory, not the harness's shared one, so on_load prints here. The
  // input's stage 7 and scale 3 give way to 1 and 10, while delta 1e6 is kept.
  auto t = korvendal::templates::make_ramsey_template();
  t->input().set("stage", 7);
  t->input().set("scale", 3);
  t->input().set("delta", 1e6);
  t->on_load();
  EXPECT_EQ(printed(), "ramsey 1\n");
  EXPECT_EQ(t->var("stage"), Value(1));
  EXPECT_EQ(t->var("scale"), Value(10));
  EXPECT_EQ(t->var("delta"), Value(1e6));
  EXPECT_TRUE(t->var("delay").is_none());
  EXPECT_EQ(t->name(), "Ramsey");
  EXPECT_EQ(t->timeout(), 0);
}

// A record of single shots (signal 'iq'), measured through the compiled road
// like every experiment: a readout of Q0 at each delay.
TEST_F(RamseyTemplate, AnalyzeRefusesARecordOfSingleShots) {
  namespace app = platform::razud::app;
  app::Recipe rcp("Ramsey", "iq", 16);
  // The recipe's circuit ignores its arguments and only reads Q0, so the stored record's signal is
  // 'iq'.
  rcp.circuit = [](const base::Dict&, const base::Context& ctx) {
    return korvendal::circuits::readout(ctx, {"Q0"}).to_value();
  };
  rcp["qubits"] = base::tuple({"Q0"});
  rcp["qubits_read"] = rcp["qubits"];
  rcp["delta"] = 2e7;
  rcp["delay"] = base::list({0.0, 5e-09});
  const std::int64_t rid = app::submit(rcp.export_(), {.block = true}).rid();
  try {
    load("ramsey_template").analyze(Value(rid));
    ADD_FAILURE() << "no error";
  } catch (const base::IndexError& e) {
    // analyze accepts only the 'iq_avg' and 'population' signals and raises IndexError for any
    // other.
    EXPECT_STREQ(e.what(), "the record's signal 'iq' is neither 'iq_avg' nor 'population'");
  }
}

}  // namespace
