// The simulated instruments on the demo chip: data that behaves like the
// physics the experiments look for.
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"

namespace {

using base::Value;
namespace app = platform::razud::app;

// Pairs an instruction with the target it acts on, as one step of a circuit.
Value st(Value instruction, Value target) { return base::tuple({std::move(instruction), std::move(target)}); }
// Builds the parameter part of an instruction: with({{"amp", 0.27}}) gives ("with", ("param:amp",
// 0.27)), each key prefixed by "param:".
Value with(std::initializer_list<std::pair<const char*, Value>> params) {
  base::Tuple t{Value("with")};
  for (const auto& [k, v] : params) t.push_back(base::tuple({std::string("param:") + k, v}));
  return Value(std::move(t));
}

// Every task here runs on the demo chip's tree, with the recipe hooks cleared so that no task
// writes to the tree before or after itself.
class Instruments : public ::testing::Test {
 protected:
  Instruments() : server(razud_test::demo_chip().as_dict()) {
    app::Recipe::before_the_task.clear();
    app::Recipe::after_the_task.clear();
  }

  // Runs a one-axis sweep of Q0 and returns the data of the signal.
  base::Array sweep(const std::string& signal, const Value& axis, app::CircuitBuilder builder,
                    std::int64_t shots = 1024) {
    // The recipe sweeps one axis, "x", and the task runs in the foreground, so its result is ready
    // when submit returns.
    app::Recipe r("Test", signal, shots);
    r.circuit = std::move(builder);
    r["x"] = axis;
    app::Task t = app::submit(r.export_(), {.block = true});
    return t.result()[signal].as_array();
  }

  // Includes both ends, so n must be at least 2: linspace(0.0, 0.36, 19) steps by 0.02.
  static Value linspace(double a, double b, int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = a + (b - a) * i / (n - 1);
    return base::Array::real(std::move(v));
  }

  razud_test::InProcessServer server;
};

TEST_F(Instruments, TwoDrivePulsesMakeAPiRotationAtTheChipsOwnAmplitude) {
  // The demo chip's Q0 turns by pi/2 with a 20 ns pulse of amplitude 0.27;
  // two 30 ns pulses therefore make pi at 0.27 * 2/3 = 0.18.
  const Value amps = linspace(0.0, 0.36, 19);
  const base::Array pop = sweep("population", amps, [](const base::Dict& a, const base::Context&) {
    const Value r = st(base::tuple({"R", 0, with({{"width", 3e-8}, {"amp", a.at(Value("x"))}})}), "Q0");
    return base::list({r, r, st(base::tuple({"Measure", 0}), "Q0")});
  });
  ASSERT_EQ(pop.shape, (std::vector<std::size_t>{19, 1}));
  const auto& p = pop.reals();
  // The index of the highest population; with the 0.02 step, 0.18 is index 9, and the 0.021
  // tolerance allows about one step either side.
  const auto top = std::max_element(p.begin(), p.end()) - p.begin();
  EXPECT_NEAR(amps.as_array().reals()[top], 0.18, 0.021);
  EXPECT_GT(p[top], 0.85);
  EXPECT_LT(p[0], 0.15);
  EXPECT_LT(p[18], 0.15);  // 2 pi
}

TEST_F(Instruments, SpectroscopyPeaksAtTheTrueQubitFrequency) {
  // 33 points over 8 MHz, a step of 0.25 MHz, so the 0.3 MHz tolerance allows about one step.
  const Value freqs = linspace(4.516e9, 4.524e9, 33);
  const base::Array pop = sweep("population", freqs, [](const base::Dict& a, const base::Context&) {
    return base::list({st(base::tuple({"R", 0, with({{"width", 0.0}, {"plateau", 1e-6},
                                                      {"amp", 0.0054}, {"frequency", a.at(Value("x"))}})}),
                          "Q0"),
                       st(base::tuple({"Measure", 0}), "Q0")});
  });
  const auto& p = pop.reals();
  const auto top = std::max_element(p.begin(), p.end()) - p.begin();
  EXPECT_NEAR(freqs.as_array().reals()[top], 4.52e9, 0.3e6);
}

TEST_F(Instruments, AnExcitedQubitRelaxesOverItsT1) {
  // Delays of 0, 25 µs and 125 µs after two pulses of the chip's pi/2 amplitude.
  const Value delays = base::list({0.0, 2.5e-5, 1.25e-4});
  const base::Array pop = sweep("population", delays, [](const base::Dict& a, const base::Context&) {
    const Value r = st(base::tuple({"R", 0, with({{"amp", 0.27}})}), "Q0");
    return base::list({r, r, st(base::tuple({"Delay", a.at(Value("x"))}), "Q0"),
                       st(base::tuple({"Measure", 0}), "Q0")});
  });
  const auto& p = pop.reals();
  EXPECT_GT(p[0], 0.85);
  // After one T1 the excited part above the 0.06 floor has fallen by a factor of e, so the check
  // takes the chip's T1 to be 25 µs.
  EXPECT_NEAR(p[1], 0.06 + (p[0] - 0.06) * std::exp(-1.0), 0.08);
  EXPECT_LT(p[2], 0.12);
}

TEST_F(Instruments, TheAnalyserSeesADipAtEveryResonatorOfTheChip) {
  // This recipe gives a fixed circuit rather than a builder, and reads the analyser's trace as its
  // signal "S".
  app::Recipe r("NAS21", "S");
  r.circuit = base::list({base::list({st(base::tuple({"GET", "S"}), "NA.CH1")})});
  r["NA.CH1.FrequencyStart"] = 3e9;
  r["NA.CH1.FrequencyStop"] = 7.3e9;
  r["NA.CH1.NumberOfPoints"] = 1001;
  r["power"] = -30;
  r["NA.CH1.Power"] = r["power"];
  const base::Array trace = app::submit(r.export_(), {.block = true}).result()["S"].as_array();
  ASSERT_EQ(trace.shape, (std::vector<std::size_t>{1001}));
  // 1001 points from 3 GHz to 7.3 GHz make 1000 steps of 4.3 MHz.
  const double step = 4.3e9 / 1000;
  std::vector<double> dips;
  const auto& s = trace.complexes();
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    // A dip is a local minimum of the magnitude below 0.85; the first and last points are never
    // counted.
    if (std::abs(s[i]) < 0.85 && std::abs(s[i]) <= std::abs(s[i - 1]) && std::abs(s[i]) <= std::abs(s[i + 1])) {
      dips.push_back(3e9 + step * static_cast<double>(i));
    }
  }
  const double fr[] = {5.25e9, 5.50e9, 5.75e9, 6.00e9, 6.25e9, 6.50e9};
  ASSERT_EQ(dips.size(), 6u);
  // Each resonator, 250 MHz apart from the next, must be found within one frequency step.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(dips[i], fr[i], step) << i;
}

TEST_F(Instruments, ShotsGiveOneIqValuePerShotAndQubitAndARepeatDrawsFreshNoise) {
  auto build = [](const base::Dict&, const base::Context&) {
    return base::list({st(base::tuple({"Measure", 1}), "Q1"), st(base::tuple({"Measure", 0}), "Q0"),
                       st(base::tuple({"Measure", -1}), "Q2")});
  };
  // The two axis values give two points, each with 64 shots.
  const base::Array a = sweep("iq", base::list({"00", "11"}), build, 64);
  EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 64, 2}));
  const base::Array b = sweep("iq", base::list({"00", "11"}), build, 64);
  EXPECT_EQ(b.shape, a.shape);
  // A repeat of the same sweep must differ, since each run draws its own noise.
  EXPECT_NE(a, b);
  // Averaged IQ uses the default 1024 shots and drops the shot axis.
  const base::Array avg = sweep("iq_avg", base::list({1}), build);
  EXPECT_EQ(avg.shape, (std::vector<std::size_t>{1, 2}));
}

TEST_F(Instruments, BadAnalyserSettingsAreClearErrors) {
  app::Recipe r("NAS21", "NAS21");
  r.circuit = base::list({base::list({st(base::tuple({"GET", "NAS21"}), "NA.CH1")})});
  r["NA.CH1.NumberOfPoints"] = 0;
  try {
    app::submit(r.export_(), {.block = true});
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    // The integer 0 shows as 0.0 in the message.
    EXPECT_EQ(e.message(), "NA.CH1.NumberOfPoints must be a whole number from 1 to 1000000, not 0.0");
  }
  r["NA.CH1.NumberOfPoints"] = "many";
  // A text in place of a number is a TypeError, not the ValueError of a number out of range.
  EXPECT_THROW(app::submit(r.export_(), {.block = true}), base::TypeError);
}

}  // namespace
