/*
 * Tests the two-dimensional spectrum template. It covers the circuit built for one (freq, bias)
 * point, how from_idle and absolute turn the sweep values into a drive bias and drive frequency,
 * and the builder errors. It also covers a full calibrate run that sweeps bias as the outer axis
 * and freq as the inner one, the signal check in analyze, and the tuple-to-array conversion done
 * at load. golden builds each expected circuit from the shared bias set-up and readout helpers
 * around a literal middle part. point supplies fixed drive settings, so that each case varies only
 * freq, bias, absolute and from_idle.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;

class Spectrum2dTemplate : public TemplateTest {};

// The circuit text: the bias set-up of `qubits`, the template's own
// statements written out literally, and the readout of `read`.
std::string golden(const base::Context& ctx, const korvendal::circuits::Names& qubits, const std::string& middle,
                   const korvendal::circuits::Names& read) {
  // Both reprs are list texts; removing the last character of head and the first character of tail
  // lets middle be spliced in between, with ", " on each side.
  std::string head = korvendal::circuits::init_bias(ctx, qubits).to_value().repr();
  std::string tail = korvendal::circuits::readout(ctx, read).to_value().repr();
  head.pop_back();
  tail.erase(0, 1);
  return head + ", " + middle + ", " + tail;
}

// Drives and reads Q0 and Q1 at amplitude 0.5 for 1e-07; callers pass freq and bias as single
// numbers or None, not as lists.
base::Dict point(const Value& freq, const Value& bias, bool absolute, bool from_idle) {
  return base::Dict{{"qubits", base::tuple({"Q0", "Q1"})},
                    {"qubits_read", base::tuple({"Q0", "Q1"})},
                    {"drive_amp", 0.5},
                    {"duration", 1e-07},
                    {"bias", bias},
                    {"freq", freq},
                    {"from_idle", from_idle},
                    {"absolute", absolute}};
}

TEST_F(Spectrum2dTemplate, CircuitOfOnePointAtAbsoluteFrequencyAndBias) {
  auto& t = load("spectrum_2d");
  auto ctx = template_test::demo_context();
  const Value circuit = t.build_circuit(point(4.5e9, 0.1, true, false), ctx);

  // The barrier covers all six qubits of the demo chip, not only the driven ones, and the delay of
  // each wait sits on the first qubit alone.
  const std::string chip = "('Barrier', ('Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5'))";
  const std::string wait = chip + ", (('Delay', 2e-07), 'Q0'), " + chip;
  const std::string with =
      "('with', ('param:plateau', 1e-07), ('param:amp', 0.5), ('param:frequency', 4500000000.0), "
      "('param:delta', 0), ('param:beta', 0))";
  // The statements run as bias, wait, drive, wait, then setBias 0.0 for the readout; with absolute
  // true and from_idle false, the bias 0.1 and the frequency 4.5e9 are used exactly as given.
  const std::string middle = "(('setBias', 'Z', 0.1), 'Q0'), (('setBias', 'Z', 0.1), 'Q1'), " + wait +
                             ", (('R', 0, " + with + "), 'Q0'), (('R', 0, " + with + "), 'Q1'), " + wait +
                             ", (('setBias', 'Z', 0.0), 'Q0'), (('setBias', 'Z', 0.0), 'Q1')";
  EXPECT_EQ(circuit.repr(), golden(ctx, {"Q0", "Q1"}, middle, {"Q0", "Q1"}));
  // One line for the amplitude before anything else, one per with clause.
  EXPECT_EQ(printed(), "drave_amp: 0.5\n" + with + "\n" + with + "\n");
}

// How `bias`, `from_idle`, `freq` and `absolute` reach Q0's statements, on a
// chip where Q0 idles at 0.25 and its "R" gate drives at 4520300000.0 Hz.
TEST_F(Spectrum2dTemplate, BiasAndFrequencyFollowFromIdleAndAbsolute) {
  auto& t = load("spectrum_2d");
  struct Case {
    Value freq, bias;
    bool absolute, from_idle;
    std::string drive_bias, frequency;
  } cases[] = {
      {4.5e9, 0.1, true, true, "0.35", "('param:frequency', 4500000000.0), "},
      {4.5e9, 0.1, true, false, "0.1", "('param:frequency', 4500000000.0), "},
      {2e6, -0.1, false, false, "-0.1", "('param:frequency', 4522300000.0), "},
      {Value(), 0, true, true, "0.25", ""},
      {Value(), 0, false, false, "0", ""},
  };
  // In the worked cases, from_idle true adds the bias to the idle bias (0.1 + 0.25 = 0.35), and
  // absolute false adds freq to the gate frequency (4520300000.0 + 2e6 = 4522300000.0). A freq of
  // None drops the frequency parameter and, with bias 0 counted from idle, drives at 0.25.
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    // A non-zero idle bias on Q0 keeps the from_idle offset and the readout bias apart from a bare
    // sweep bias.
    ctx.set("Q0.biaslst.idle_bias", 0.25);
    const std::string text = t.build_circuit(point(c.freq, c.bias, c.absolute, c.from_idle), ctx).repr();
    const std::string label = c.freq.repr() + " " + c.bias.repr();
    // Only Q0's drive bias is checked, but Q1's setBias must follow it, so the match also pins the
    // order Q0 then Q1.
    EXPECT_NE(text.find("(('setBias', 'Z', " + c.drive_bias + "), 'Q0'), (('setBias', 'Z', "), std::string::npos)
        << label << text;
    EXPECT_NE(text.find("(('R', 0, ('with', ('param:plateau', 1e-07), ('param:amp', 0.5), " + c.frequency +
                        "('param:delta', 0), ('param:beta', 0))), 'Q0')"),
              std::string::npos)
        << label << text;
    // The readout follows at the idle bias, without the sweep's offset.
    EXPECT_NE(text.find("(('setBias', 'Z', 0.25), 'Q0'), (('setBias', 'Z', 0.0), 'Q1'), (('Delay', 5e-08)"),
              std::string::npos)
        << label << text;
  }
}

TEST_F(Spectrum2dTemplate, BuilderErrors) {
  auto& t = load("spectrum_2d");
  auto ctx = template_test::demo_context();
  base::Dict none_driven = point(4.5e9, 0.1, true, false);
  none_driven.set("qubits", Value(base::Tuple{}));
  // With no driven qubits the builder raises IndexError instead of returning a circuit.
  EXPECT_THROW(t.build_circuit(none_driven, ctx), base::IndexError);

  // An idle bias that is not a number is refused by name.
  ctx.set("Q1.biaslst.idle_bias", "high");
  try {
    // The build reaches Q1's idle bias, and query_idle_bias rejects the text 'high' with a
    // TypeError that names the key.
    t.build_circuit(point(4.5e9, 0.1, true, true), ctx);
    ADD_FAILURE() << "no error";
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "query_idle_bias: Q1.biaslst.idle_bias must be a finite number (the flux bias that Q1 "
                           "holds through an experiment), got 'high'");
  }
}

TEST_F(Spectrum2dTemplate, CalibrateSweepsBiasThenFrequencyAndPrintsTheTaskIdLine) {
  auto& t = load("spectrum_2d");
  // Two bias values and three frequencies give 2 x 3 = 6 points.
  const Value rid = korvendal::razud_base::call_interface(t, {},
                                                          {{"qubits", base::list({"Q0", "Q1"})},
                                                           {"drive_amp", 0.5},
                                                           {"duration", 1e-07},
                                                           {"freq", base::list({4.50e9, 4.52e9, 4.54e9})},
                                                           {"bias", base::list({-0.1, 0.1})},
                                                           {"from_idle", false},
                                                           {"absolute", true}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Spectrum"));
  EXPECT_EQ(record["meta"]["shots"], Value(512));
  const Value& meta = record["meta"];
  // The stored other keeps every input that is not a sweep axis, with lists turned into tuples,
  // plus the signal 'iq_avg', which was not passed.
  EXPECT_EQ(meta["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'drive_amp': 0.5, 'duration': 1e-07, "
            "'from_idle': False, 'absolute': True, 'signal': 'iq_avg'}");
  // qubits_read is recorded as linked to qubits.
  EXPECT_EQ(meta["link"], base::dict({{"qubits_read", "qubits"}}));
  // `bias` is the outer axis, `freq` the inner one.
  EXPECT_EQ(meta["axis"].repr(),
            "{'bias': {'def': [-0.1, 0.1]}, 'freq': {'def': [4500000000.0, 4520000000.0, 4540000000.0]}}");
  const auto& shape = record["data"]["iq_avg"].as_array().shape;
  ASSERT_GE(shape.size(), 2u);
  // The first dimension of the data follows bias (2) and the second follows freq (3), matching the
  // axis order.
  EXPECT_EQ(shape[0], 2u);
  EXPECT_EQ(shape[1], 3u);

  const std::string out = printed();
  EXPECT_NE(out.find("spec_2d ['Q0', 'Q1']\n"), std::string::npos) << out;
  // One amplitude line per compiled point.
  std::size_t lines = 0;
  // Each compiled point prints the amplitude line once, giving 6 lines for 2 x 3 points; each
  // search restarts one character past the previous hit.
  for (auto p = out.find("drave_amp: 0.5\n"); p != std::string::npos; p = out.find("drave_amp: 0.5\n", p + 1)) ++lines;
  EXPECT_EQ(lines, 6u);
  // The task id line comes last in the output.
  EXPECT_TRUE(out.ends_with("{'tid': " + record["tid"].repr() + "}\n")) << out;
  EXPECT_EQ(t.analyze(rid), Value());
}

TEST_F(Spectrum2dTemplate, AnalyzeRefusesASignalOtherThanAveragedIqOrPopulation) {
  auto& t = load("spectrum_2d");
  // The signal is set before the run, so the stored record carries 'iq' and the refusal comes from
  // analyze rather than from calibrate.
  t.set_var("signal", "iq");
  const Value rid = korvendal::razud_base::call_interface(t, {},
                                                          {{"qubits", base::list({"Q0"})},
                                                           {"drive_amp", 0.5},
                                                           {"duration", 1e-07},
                                                           {"freq", base::list({4.52e9})},
                                                           {"bias", base::list({0.0})},
                                                           {"from_idle", false},
                                                           {"absolute", true}});
  try {
    t.analyze(rid);
    ADD_FAILURE() << "no error";
  } catch (const base::IndexError& e) {
    // The refusal is raised as an IndexError.
    EXPECT_STREQ(e.what(), "the record's signal 'iq' is neither 'iq_avg' nor 'population'");
  }
}

// Tuples held by `input` at load become numeric arrays; a tuple written
// later stays a tuple.
TEST_F(Spectrum2dTemplate, TuplesBecomeArraysOnlyAtLoad) {
  // Built through the factory, on_load runs only here, after the input below is in place.
  auto t = korvendal::templates::make_spectrum_2d();
  t->input().set("freq", base::tuple({4.5e9, 4.6e9}));
  t->input().set("bias", base::tuple({-1, 1}));
  t->input().set("qubits", base::tuple({"Q0"}));
  t->on_load();
  ASSERT_TRUE(t->var("freq").is_array());
  EXPECT_EQ(t->var("freq").as_array().reals(), (std::vector<double>{4.5e9, 4.6e9}));
  ASSERT_TRUE(t->var("bias").is_array());
  // Integer bias values give an integer array, so the element type follows the tuple's.
  EXPECT_EQ(t->var("bias").as_array().ints(), (std::vector<std::int64_t>{-1, 1}));
  // Only freq and bias are converted; qubits stays a tuple, and signal defaults to 'iq_avg'.
  EXPECT_TRUE(t->var("qubits").is_tuple());
  EXPECT_EQ(t->var("signal"), Value("iq_avg"));

  auto& loaded = load("spectrum_2d");
  for (const char* name : {"qubits", "drive_amp", "duration", "freq", "from_idle", "absolute", "bias"}) {
    // The loaded module's own input held none of these, so every variable is None after its load.
    EXPECT_TRUE(loaded.var(name).is_none()) << name;
  }
  // set_var does not convert its value, so a tuple written after load stays a tuple.
  loaded.set_var("freq", base::tuple({1.0, 2.0}));
  EXPECT_TRUE(loaded.var("freq").is_tuple());
  EXPECT_EQ(loaded.depends(), Value(base::List{}));
  EXPECT_EQ(loaded.name(), "spec_2d");
  EXPECT_EQ(loaded.timeout(), 604800);
}

}  // namespace
