#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/qufit/dataTools.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;
namespace waveforms = platform::waveforms;

class T1Template : public TemplateTest {};

base::Dict point(const Value& delay) {
  return base::Dict{{"qubits", base::tuple({"Q0", "Q1"})}, {"qubits_read", base::tuple({"Q0", "Q1"})}, {"delay", delay}};
}

// The statements of a circuit whose instruction is ("Pulse", "Z", w), by
// target qubit, with their waveforms.
std::vector<std::pair<std::string, waveforms::Wave>> pulses(const Value& circuit) {
  std::vector<std::pair<std::string, waveforms::Wave>> out;
  for (const auto& item : circuit.items()) {
    const auto& parts = item.items();
    if (!parts[0].is_tuple() || parts[0].items()[0] != Value("Pulse")) continue;
    out.emplace_back(parts[1].as_text(), waveforms::Wave::from_value(parts[0].items()[2]));
  }
  return out;
}

TEST_F(T1Template, CircuitOfOneWaitWithTheTemplatesDefaults) {
  auto& t = load("t1_1d");
  auto ctx = template_test::demo_context();
  std::string head = korvendal::circuits::init_bias(ctx, {"Q0", "Q1"}).to_value().repr();
  std::string tail = korvendal::circuits::readout(ctx, {"Q0", "Q1"}).to_value().repr();
  head.pop_back();
  tail.erase(0, 1);
  const std::string expected =
      head +
      ", (('R', 0), 'Q0'), (('R', 0), 'Q0'), (('Delay', 3e-07), 'Q0'), "
      "(('R', 0), 'Q1'), (('R', 0), 'Q1'), (('Delay', 3e-07), 'Q1'), ('Barrier', ('Q0', 'Q1')), "
      "(('Pulse', 'Z', 0*square(1e-05, 0) >> 5e-06), 'Q0'), (('Delay', 1e-05), 'Q0'), "
      "(('Pulse', 'Z', 0*square(1e-05, 0) >> 5e-06), 'Q1'), (('Delay', 1e-05), 'Q1'), "
      "('Barrier', ('Q0', 'Q1')), " +
      tail;
  EXPECT_EQ(t.build_circuit(point(1e-05), ctx).repr(), expected);

  // A wait of 0: a pulse of length 0 shifted by 0.0, and a zero delay.
  const std::string zero = t.build_circuit(point(0), ctx).repr();
  EXPECT_NE(zero.find("(('Pulse', 'Z', 0*square(0, 0) >> 0.0), 'Q0'), (('Delay', 0), 'Q0')"), std::string::npos)
      << zero;
}

// The flux pulse runs from 0 to the wait's length at the amplitude that
// `bias`, `from_idle` and `result_t1` give, on a chip where Q0 idles at 0.25.
TEST_F(T1Template, PulseAmplitudeFollowsBiasFromIdleAndTheSpectrum) {
  auto& t = load("t1_1d");
  const Value spectrum = base::dict(
      {{"meta", base::dict({{"config", base::dict({{"Q0", base::dict({{"specparams", base::dict({{"fmax", 4.6},
                                                                                                  {"offset", 0.0},
                                                                                                  {"period", 1.0}})}})},
                                                   {"Q1", base::dict({{"specparams", base::dict({{"fmax", 4.5},
                                                                                                  {"offset", 0.0},
                                                                                                  {"period", 1.0}})}})}})}})}});
  const double f0 = 4520300000.0 / 1e9;
  struct Case {
    const char* label;
    base::Dict extra;
    double q0;
  } cases[] = {
      {"defaults", {}, 0.0},
      {"bias from idle", {{"bias", 0.1}}, 0.1},
      {"absolute bias 0", {{"from_idle", false}}, -0.25},
      {"absolute bias at idle", {{"from_idle", false}, {"bias", 0.25}}, 0.0},
      {"detuning through the spectrum", {{"bias", -0.1}, {"result_t1", spectrum}, {"from_idle", false}},
       platform::qufit::dataTools::freq2flux(-0.1, f0, 0.25, {4.6, 0.0, 1.0})},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    ctx.set("Q0.biaslst.idle_bias", 0.25);
    base::Dict args = point(2e-06);
    for (const auto& [k, v] : c.extra) args.set(k, v);
    const auto ps = pulses(t.build_circuit(args, ctx));
    ASSERT_EQ(ps.size(), 2u) << c.label;
    EXPECT_EQ(ps[0].first, "Q0");
    const auto& w = ps[0].second;
    EXPECT_DOUBLE_EQ(w(1e-06), c.q0) << c.label;
    EXPECT_EQ(w->support().start, 0.0) << c.label;
    EXPECT_EQ(w->support().stop, 2e-06) << c.label;
  }
  EXPECT_NE(platform::qufit::dataTools::freq2flux(-0.1, f0, 0.25, {4.6, 0.0, 1.0}), 0.0);
}

TEST_F(T1Template, OnlyTheBiasListGetsThePulseAndTheWait) {
  auto& t = load("t1_1d");
  auto ctx = template_test::demo_context();
  base::Dict some = point(1e-06);
  some.set("qubits_bias", base::tuple({"Q1", "Q5"}));
  const std::string text = t.build_circuit(some, ctx).repr();
  EXPECT_NE(text.find("('Barrier', ('Q0', 'Q1')), (('Pulse', 'Z', 0*square(1e-06, 0) >> 5e-07), 'Q1'), "
                      "(('Delay', 1e-06), 'Q1'), ('Barrier', ('Q0', 'Q1'))"),
            std::string::npos)
      << text;
  // init_bias still sets up every qubit of `qubits`.
  std::string head = korvendal::circuits::init_bias(ctx, {"Q0", "Q1"}).to_value().repr();
  head.pop_back();
  EXPECT_TRUE(text.starts_with(head + ", (('R', 0), 'Q0')")) << text;

  base::Dict none = point(1e-06);
  none.set("qubits_bias", base::tuple({"Q4"}));
  const std::string bare = t.build_circuit(none, ctx).repr();
  EXPECT_NE(bare.find("('Barrier', ('Q0', 'Q1')), ('Barrier', ('Q0', 'Q1'))"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("Pulse"), std::string::npos);
}

TEST_F(T1Template, IdleBiasIsQueriedOncePerBiasedQubitEvenWhenUnused) {
  auto& t = load("t1_1d");
  auto ctx = template_test::demo_context();
  (void)korvendal::circuits::init_bias(ctx, {"Q0", "Q1"});
  const std::size_t by_setup = ctx.query_count("Q0.biaslst.idle_bias");
  ctx.reset_counts();
  t.build_circuit(point(1e-06), ctx);
  EXPECT_EQ(ctx.query_count("Q0.biaslst.idle_bias"), by_setup + 1);
  EXPECT_EQ(ctx.query_count("Q1.biaslst.idle_bias"), by_setup + 1);
}

TEST_F(T1Template, EmptyReadListReadsNothingButTheOtherQubits) {
  auto& t = load("t1_1d");
  auto ctx = template_test::demo_context();
  base::Dict args = point(1e-06);
  args.set("qubits_read", Value(base::Tuple{}));
  std::string tail = korvendal::circuits::readout(ctx, {}).to_value().repr();
  tail.erase(0, 1);
  EXPECT_TRUE(t.build_circuit(args, ctx).repr().ends_with("('Barrier', ('Q0', 'Q1')), " + tail));
}

TEST_F(T1Template, BuilderErrors) {
  auto& t = load("t1_1d");
  struct Case {
    const char* label;
    base::Dict args;
    std::string kind, message;
  } cases[] = {
      {"text delay", point("1e-6"), "TypeError", "square() argument 'width' must be a number, not str"},
      {"spectrum without specparams",
       [] {
         base::Dict a = point(1e-06);
         a.set("result_t1", base::dict({{"meta", base::dict({{"config", base::dict({{"Q0", base::dict({})}})}})}}));
         return a;
       }(),
       "KeyError", "'specparams'"},
      {"absolute bias on a text idle bias",
       [] {
         base::Dict a = point(1e-06);
         a.set("from_idle", false);
         return a;
       }(),
       "TypeError",
       "query_idle_bias: Q0.biaslst.idle_bias must be a finite number (the flux bias that Q0 holds through an "
       "experiment), got 'low'"},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    if (std::string(c.label).ends_with("text idle bias")) ctx.set("Q0.biaslst.idle_bias", "low");
    try {
      t.build_circuit(c.args, ctx);
      ADD_FAILURE() << "no error: " << c.label;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
  }
}

TEST_F(T1Template, CalibrateRecordsThePopulationAgainstTheWait) {
  auto& t = load("t1_1d");
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"delay", base::list({0, 2e-05, 0.0001})}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("T1"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'signal': 'population'}");
  EXPECT_EQ(record["meta"]["axis"].repr(), "{'delay': {'def': [0, 2e-05, 0.0001]}}");
  EXPECT_EQ(record["data"]["population"].as_array().shape.at(0), 3u);
  // Nothing is printed at load.
  EXPECT_EQ(printed(), "t1_1d ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());
}

TEST_F(T1Template, TupleOfWaitsBecomesAnArrayOnlyAtLoad) {
  auto t = korvendal::templates::make_t1_1d();
  t->input().set("delay", base::tuple({0, 1e-05}));
  t->on_load();
  ASSERT_TRUE(t->var("delay").is_array());
  EXPECT_EQ(t->var("delay").as_array().reals(), (std::vector<double>{0.0, 1e-05}));
  EXPECT_EQ(t->depends(), Value(base::List{}));
  EXPECT_EQ(t->name(), "t1_1d");
  EXPECT_EQ(t->timeout(), 604800);

  auto& loaded = load("t1_1d");
  loaded.set_var("delay", base::tuple({0, 1e-05}));
  EXPECT_TRUE(loaded.var("delay").is_tuple());
}

}  // namespace

// A lab script that runs the template by hand, past the tools' checks, with
// a readout duration, window, trigger delay or trigger clock that the tools
// refuse:
// the instruments refuse it in the tools' words (the rule is one), the task
// fails and no record is stored, where the instruments would have recorded
// noise (or the compile divided by a clock of 0 fs).
TEST_F(T1Template, TheInstrumentsRefuseAReadoutThatWouldRecordNoise) {
  auto& t = load("t1_1d");
  const std::string channel = "instrument channel AD1.CH1 (M0): ";
  const std::string window = "AD1.CH1.Coefficient wList[0] window must be None or two ints, the samples [start, stop) "
                             "of the record with 0 <= start < stop <= 2000 (the digitiser of the readout line M0 "
                             "(AD1.CH1) records the readout of AD1.CH1.Coefficient wList[0] for its duration (2e-06 s) "
                             "at 1000000000.0 samples per second, 2000 samples, and demodulates the window's samples "
                             "of it), got ";
  const std::string delay = "M0.setting.TRIGD must be a time from 0.0 to 1.988e-06 seconds (the digitiser of the "
                            "readout line M0 (AD1.CH1) starts its record the trigger delay after the readout of "
                            "AD1.CH1.Coefficient wList[0] starts, up to one period of its trigger clock (8e-09 s) "
                            "before, and demodulates samples 0 to 1024 of it at 1000000000.0 samples per second; the "
                            "readout reaches it 5e-07 s after it is played and lasts its duration (2e-06 s), and the "
                            "window must overlap it for at least half of the shorter of the two), got ";
  const std::string clock = "M0.setting.triggerClockCycle must be a time from 1e-15 to 1.6e-08 seconds (the digitiser "
                            "of the readout line M0 (AD1.CH1) starts its record on its trigger clock, up to one period "
                            "before the readout, and keeps up to 1.6e-08 s of it beside the readout), got ";
  const std::string duration =
      "AD1.CH1.Coefficient wList[0] duration must be a time from 3.3444817e-09 to 0.00104856 seconds (the readout of "
      "AD1.CH1.Coefficient wList[0] is recorded for its duration and up to 1.6e-08 s of the digitiser's clock on the "
      "readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 samples, 0.001048576 s at 1000000000.0 "
      "samples per second; its readout tones lie up to 201000000.0 Hz from the line's LO, and it records them with "
      "their width in frequency (1 / the duration) within half its rate of it), got ";
  const struct {
    const char* key;
    Value value;
    std::string message;
  } cases[] = {
      // A readout of no length reads nothing.
      {"gate.Measure.Q0.params.duration", Value(0.0), duration + "0.0"},
      {"gate.Measure.Q0.params.window", base::list({3000, 4000}), window + "[3000, 4000]"},
      {"gate.Measure.Q0.params.window", base::list({5, 5}), window + "[5, 5]"},
      {"gate.Measure.Q0.params.window", base::list({1500, 1000}), window + "[1500, 1000]"},
      {"gate.Measure.Q0.params.window", base::list({-1000, -1}), window + "[-1000, -1]"},
      {"gate.Measure.Q0.params.window", base::list({0.0, 100.0}), window + "[0.0, 100.0]"},
      {"M0.setting.TRIGD", Value(500), delay + "500"},
      {"M0.setting.TRIGD", Value(1e-05), delay + "1e-05"},
      {"M0.setting.TRIGD", Value(-1e-05), delay + "-1e-05"},
      {"M0.setting.TRIGD", Value(1.9880001e-06), delay + "1.9880001e-06"},
      {"M0.setting.triggerClockCycle", Value(1.0), clock + "1.0"},
      {"M0.setting.triggerClockCycle", Value(1e-20), clock + "1e-20"},
      {"M0.setting.triggerClockCycle", Value(true), clock + "True"},
  };
  const korvendal::templates::Kwargs args{{"qubits", base::list({"Q0"})}, {"delay", base::list({0, 2e-05})}};
  // (The demo chip's Measure gates give no window: None is the default.)
  const auto setting = [&](const char* key) {
    try {
      return tree(key);
    } catch (const base::KeyError&) {
      return Value();
    }
  };
  std::int64_t tasks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.repr());
    const Value before = setting(c.key);
    server().call("update", {Value(c.key), c.value});
    test_support::expect_error<base::RuntimeError>([&] { korvendal::razud_base::call_interface(t, {}, args); },
                                                   channel + c.message);
    ++tasks;
    const Value status = server().call("task_status", {Value(tasks)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
    server().call("update", {Value(c.key), before});
  }
  // At the ends of their ranges the record is stored.
  for (const auto& [key, value] : {std::pair{"M0.setting.TRIGD", Value(1.988e-06)}, {"M0.setting.TRIGD", Value(0.0)},
                                   {"gate.Measure.Q0.params.window", base::list({1999, 2000})},
                                   {"M0.setting.triggerClockCycle", Value(1e-15)}}) {
    SCOPED_TRACE(std::string(key) + " " + value.repr());
    const Value before = setting(key);
    server().call("update", {Value(key), value});
    const Value rid = korvendal::razud_base::call_interface(t, {}, args);
    EXPECT_EQ(server().call("task_status", {Value(++tasks)})["rid"], rid);
    server().call("update", {Value(key), before});
  }
}

// The same by hand on veyra2's chip and architecture (its sub-triggered
// digitiser NS_DDS2.CH1): a Measure of no length, written over the wire,
// fails the task in the tools' words and stores no record.
TEST_F(T1Template, TheInstrumentsRefuseAReadoutOfNoLengthOnVeyra2) {
  std::ifstream in(template_test::source_path("data/demo-chip-veyra2.json"));
  std::ostringstream text;
  text << in.rdbuf();
  route_.reset();
  core_ = std::make_shared<platform::razud::ServerCore>(platform::razud::wire::decode(text.str()).as_dict(),
                                                        platform::razud::ServerOptions{true, 0, kNoiseSeed});
  route_ = std::make_unique<platform::razud::TransportOverride>(platform::razud::in_process_transport(core_));
  const test_support::ScopedEnv arch("VEDEZ_ARCH", "utils.arch:veyra2");
  auto& t = load("t1_1d");
  const korvendal::templates::Kwargs args{{"qubits", base::list({"Q0"})}, {"delay", base::list({0, 2e-05})}};
  const Value rid = korvendal::razud_base::call_interface(t, {}, args);
  EXPECT_EQ(server().call("task_status", {Value(1)})["rid"], rid);
  server().call("update", {Value("gate.Measure.Q0.params.duration"), Value(0.0)});
  test_support::expect_error<base::RuntimeError>(
      [&] { korvendal::razud_base::call_interface(t, {}, args); },
      "instrument channel NS_DDS2.CH1 (M0): NS_DDS2.CH1.Coefficient wList[0] duration must be a time from "
      "3.3444817e-09 to 0.00104856 seconds (the readout of NS_DDS2.CH1.Coefficient wList[0] is recorded for its "
      "duration and up to 1.6e-08 s of the digitiser's clock on the readout line M0 (NS_DDS2.CH1), whose acquisition "
      "memory holds 1048576 samples, 0.001048576 s at 1000000000.0 samples per second; its readout tones lie up to "
      "201000000.0 Hz from the line's LO, and it records them with their width in frequency (1 / the duration) "
      "within half its rate of it), got 0.0");
  const Value status = server().call("task_status", {Value(2)});
  EXPECT_EQ(status["status"], Value("failed"));
  EXPECT_EQ(status["rid"], Value());
}

// A lab script that runs the template by hand, past the tools' checks, with
// an "R" gate whose channel reaches no instrument of the chip (a name Q0's
// channels do not give, or an entry that holds none): the instruments fail
// the point naming the channel, the task fails and no record is stored,
// where the pulse would have played nowhere and the qubit measured as
// undriven. At 'RF' the record is stored.
TEST_F(T1Template, TheInstrumentsRefuseADriveThatReachesNoInstrument) {
  auto& t = load("t1_1d");
  const korvendal::templates::Kwargs args{{"qubits", base::list({"Q0"})}, {"delay", base::list({0, 2e-05})}};
  const auto refusal = [](const std::string& name, const std::string& held) {
    return "instrument command Q0.waveform." + name + ": channel '" + name +
           "' of Q0 reaches no instrument of the chip (Q0.channel." + name + " is " + held + ")";
  };
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"rf", refusal("rf", "not set")},   {"XY", refusal("XY", "not set")}, {"", refusal("", "not set")},
      {"DDS", refusal("DDS", "None")},    {"SW", refusal("SW", "None")},    {"TRIG", refusal("TRIG", "None")},
  };
  std::int64_t tasks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().call("update", {Value("gate.R.Q0.params.channel"), Value(c.name)});
    test_support::expect_error<base::RuntimeError>([&] { korvendal::razud_base::call_interface(t, {}, args); },
                                                   c.message);
    const Value status = server().call("task_status", {Value(++tasks)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
  }
  server().call("update", {Value("gate.R.Q0.params.channel"), Value("RF")});
  const Value rid = korvendal::razud_base::call_interface(t, {}, args);
  EXPECT_EQ(server().call("task_status", {Value(++tasks)})["rid"], rid);
}

// A lab script that runs the template by hand on Q0 and Q1, both read on
// M0, with Q0's readout shorter than the instruments measure beside Q1's
// longer one, or a step past an end the tools name: the instruments measure
// each readout for its own duration (not to the end of the record the
// longer one makes) and refuse it by name with the tools' ends, the task
// fails and no record is stored, where they stored zeros or noise. At the
// ends named the record is stored.
TEST_F(T1Template, TheInstrumentsMeasureEachReadoutForItsOwnDurationWithTheToolsEnds) {
  auto& t = load("t1_1d");
  const korvendal::templates::Kwargs both{{"qubits", base::list({"Q0", "Q1"})}, {"delay", base::list({0, 2e-05})}};
  const korvendal::templates::Kwargs q0{{"qubits", base::list({"Q0"})}, {"delay", base::list({0, 2e-05})}};
  const std::string duration =
      "instrument channel AD1.CH1 (M0): AD1.CH1.Coefficient wList[0] duration must be a time from 3.3444817e-09 to "
      "0.00104856 seconds (the readout of AD1.CH1.Coefficient wList[0] is recorded for its duration and up to "
      "1.6e-08 s of the digitiser's clock on the readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 "
      "samples, 0.001048576 s at 1000000000.0 samples per second; its readout tones lie up to 201000000.0 Hz from the "
      "line's LO, and it records them with their width in frequency (1 / the duration) within half its rate of it), "
      "got ";
  const std::string rate =
      "instrument channel AD1.CH1 (M0): M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second "
      "(the readout of AD1.CH1.Coefficient wList[0] is recorded for its duration (2e-06 s) and up to 1.6e-08 s of the "
      "digitiser's clock on the readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 samples; its "
      "digitiser records at most 2500000000.0 samples per second (dev.AD1.max_rate); its readout tones lie up to "
      "201000000.0 Hz from the line's LO, and it records them with their width in frequency (1 / the duration) within "
      "half its rate of it), got ";
  const struct {
    const char* key;
    Value value;
    const korvendal::templates::Kwargs* args;
    std::string message;  // empty: stored
  } cases[] = {
      {"gate.Measure.Q0.params.duration", Value(0.0), &both, duration + "0.0"},
      {"gate.Measure.Q0.params.duration", Value(1e-10), &both, duration + "1e-10"},
      {"gate.Measure.Q0.params.duration", Value(1e-09), &both, duration + "1e-09"},
      {"gate.Measure.Q0.params.duration", Value(3e-09), &both, duration + "3e-09"},
      {"gate.Measure.Q0.params.duration", Value(3.3444816999999997e-09), &both, duration + "3.3444816999999997e-09"},
      {"gate.Measure.Q0.params.duration", Value(3.3444817e-09), &both, ""},
      {"gate.Measure.Q0.params.duration", Value(0.0010485600000000002), &q0, duration + "0.0010485600000000002"},
      {"gate.Measure.Q0.params.duration", Value(0.00104856), &q0, ""},
      {"M0.adcsr", Value(403000009.99999994), &q0, rate + "403000009.99999994"},
      {"M0.adcsr", Value(403000010.0), &q0, ""},
  };
  std::int64_t tasks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.repr());
    const Value before = tree(c.key);
    server().call("update", {Value(c.key), c.value});
    if (c.message.empty()) {
      const Value rid = korvendal::razud_base::call_interface(t, {}, *c.args);
      EXPECT_EQ(server().call("task_status", {Value(++tasks)})["rid"], rid);
    } else {
      test_support::expect_error<base::RuntimeError>([&] { korvendal::razud_base::call_interface(t, {}, *c.args); },
                                                     c.message);
      const Value status = server().call("task_status", {Value(++tasks)});
      EXPECT_EQ(status["status"], Value("failed"));
      EXPECT_EQ(status["rid"], Value());
    }
    server().call("update", {Value(c.key), before});
  }
}

// By hand, an "R" gate on 'I' or 'Q' alone (a quadrature of the pair that
// 'RF' drives, where its wave would sound at the LO plus the qubit's
// frequency), or on 'RF' where the tree sets neither 'I' nor 'Q', plays no
// drive at its qubit: the task fails naming the gate's channel or the
// channel the tree leaves unset, and no record is stored, where the first
// failed naming an address nobody wrote and the second stored an undriven
// qubit.
TEST_F(T1Template, ADriveThatPlaysNowhereAtItsQubitIsRefusedByHand) {
  auto& t = load("t1_1d");
  const korvendal::templates::Kwargs args{{"qubits", base::list({"Q0"})}, {"delay", base::list({0, 2e-05})}};
  std::int64_t tasks = 0;
  const auto refused = [&](const auto& kind, const std::string& message) {
    test_support::expect_error<std::decay_t<decltype(kind)>>(
        [&] { korvendal::razud_base::call_interface(t, {}, args); }, message);
    const Value status = server().call("task_status", {Value(++tasks)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
  };
  for (const char* name : {"I", "Q"}) {
    SCOPED_TRACE(name);
    server().call("update", {Value("gate.R.Q0.params.channel"), Value(name)});
    refused(base::ValueError(""), "circuit[36] (('R', 0), 'Q0'): gate 'R' on ('Q0',): channel '" + std::string(name) +
                                      "' is one quadrature of the I/Q pair of Q0, which 'RF' drives together: the "
                                      "drive's wave at 4520300000.0 Hz sent to it alone would sound at the LO plus "
                                      "that frequency, never at the qubit's");
  }
  server().call("update", {Value("gate.R.Q0.params.channel"), Value("RF")});
  server().call("update", {Value("Q0.channel.I"), Value()});
  server().call("update", {Value("Q0.channel.Q"), Value()});
  refused(base::RuntimeError(""), "instrument command Q0.waveform.RF.I: channel 'I' of Q0 reaches no instrument of "
                                  "the chip (Q0.channel.I is None)");
}
