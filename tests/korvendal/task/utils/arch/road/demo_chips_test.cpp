// The demo chips' readout calibration fits their simulated truth: with the
// "phi" and "threshold" of each qubit's Measure gate, single shots of state 0
// and state 1 are told apart (assignment fidelity >= 0.9) on the compiled
// road of each chip's architecture, and stay apart at every trigger delay
// the readout's rule takes. KV_PRINT_CAL=1 prints the values that the
// simulated clouds call for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/record_window.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/razud/wire.hpp"
#include "support/chips.hpp"

namespace road = korvendal::arch::road;
using base::Value;

namespace {

using test_support::ArchScope;

// The demo chips, each with its architecture.
constexpr std::pair<const char*, const char*> kDemoChips[] = {{"data/demo-chip.json", "utils.arch:veyra"},
                                                              {"data/demo-chip-s18.json", "utils.arch:s18"},
                                                              {"data/demo-chip-veyra2.json", "utils.arch:veyra2"}};

Value chip_file(const std::string& file) {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

// Per-shot IQ of one qubit prepared in `state`.
std::vector<std::complex<double>> shots(const platform::razud::TreeContext& ctx, platform::razud::Backend& backend,
                                        const std::string& qubit, char state) {
  auto t = korvendal::templates::make_template("singleshot_template");
  const base::Dict args{{"qubits", base::tuple({qubit})}, {"qubits_read", base::tuple({qubit})},
                        {"bitstring", std::string(1, state)}};
  const Value circuit = t->build_circuit(args, ctx);
  const platform::razud::TaskSpec spec{"SingleShot", "iq", 2000, false};
  const Value program = road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{static_cast<std::size_t>(state - '0')};
  const base::Dict instruments;
  const Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  return r["iq"].as_array().complexes();
}

void check_chip(const char* file, const char* arch) {
  road::install();
  ArchScope scope(arch);
  const Value tree = chip_file(file);
  const platform::razud::TreeContext ctx(tree);
  auto backend = road::backend();
  base::SuppressStdout quiet;
  for (const char* q : {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}) {
    const auto zero = shots(ctx, *backend, q, '0');
    const auto one = shots(ctx, *backend, q, '1');
    std::complex<double> c0 = 0, c1 = 0;
    for (auto z : zero) c0 += z / static_cast<double>(zero.size());
    for (auto z : one) c1 += z / static_cast<double>(one.size());
    const double phi_fit = std::arg(c1 - c0);
    const double thr_fit = ((c0 + c1) / 2.0 * std::polar(1.0, -phi_fit)).real();
    if (std::getenv("KV_PRINT_CAL")) std::fprintf(stderr, "%s %s phi=%.17g threshold=%.17g\n", file, q, phi_fit, thr_fit);
    const Value& params = tree["gate"]["Measure"][q]["params"];
    const double phi = params.get("phi") ? params["phi"].to_real() : 0.0;
    const double thr = params.get("threshold") ? params["threshold"].to_real() : 0.0;
    const auto excited = [&](std::complex<double> z) { return (z * std::polar(1.0, -phi)).real() > thr; };
    double right = 0;
    for (auto z : zero) right += !excited(z);
    for (auto z : one) right += excited(z);
    EXPECT_GE(right / static_cast<double>(zero.size() + one.size()), 0.9) << file << " " << q;
  }
}

// How far Q0's single shots part its states: the distance between the two
// states' mean IQ in units of the shots' spread (the root of the mean of
// the two clouds' variances), and the direction from the mean of state 0 to
// that of state 1.
std::pair<double, std::complex<double>> separation(const Value& tree) {
  const platform::razud::TreeContext ctx(tree);
  auto backend = road::backend();
  const auto zero = shots(ctx, *backend, "Q0", '0');
  const auto one = shots(ctx, *backend, "Q0", '1');
  const auto mean = [](const std::vector<std::complex<double>>& v) {
    std::complex<double> m = 0;
    for (auto z : v) m += z / static_cast<double>(v.size());
    return m;
  };
  const auto variance = [](const std::vector<std::complex<double>>& v, std::complex<double> m) {
    double sum = 0;
    for (auto z : v) sum += std::norm(z - m);
    return sum / static_cast<double>(v.size() - 1);
  };
  const std::complex<double> c0 = mean(zero), c1 = mean(one);
  return {std::abs(c1 - c0) / std::sqrt((variance(zero, c0) + variance(one, c1)) / 2), (c1 - c0) / std::abs(c1 - c0)};
}

}  // namespace

// Every trigger delay of M0 that the readout window's rule takes (from 0 to
// 1.988e-06 s on the demo chips: a 1024-sample window at 1 GS/s on a 2-us
// readout that reaches the digitiser 5e-07 s after it is played) parts
// Q0's states by at least half of what the shipped delay (5e-07 s) does, on
// each chip's architecture, the sub-triggered digitiser's too: the window
// overlaps the readout for at least half of its length, and the qubit's
// state is the one the readout meets however early the record starts. The
// states part along the direction that the chip's calibration found at the
// shipped delay, whatever the delay.
TEST(DemoChips, EveryTriggerDelayTheRuleTakesPartsTheStates) {
  road::install();
  base::SuppressStdout quiet;
  for (const auto& [file, arch] : kDemoChips) {
    SCOPED_TRACE(file);
    ArchScope scope(arch);
    const Value chip = chip_file(file);
    // The rule's ends, from the chip file: taken, and a step beyond them not.
    platform::razud::RecordingLine line{"M0",
                                        chip["M0"]["channel"]["ADC"].as_text(),
                                        chip["M0"]["adcsr"].to_real(),
                                        platform::razud::line_latency(chip.as_dict(), "M0"),
                                        Value(),
                                        chip["M0"]["setting"]["triggerClockCycle"]};
    const std::vector<platform::razud::RecordedReadout> q0{
        {"Q0", "gate.Measure.Q0.params.window", chip["gate"]["Measure"]["Q0"]["params"]["duration"].to_real()}};
    const auto takes = [&](double delay) {
      line.delay_given = Value(delay);
      return !platform::razud::check_record_window(line, q0);
    };
    constexpr double kLeast = 0.0, kMost = 1.988e-06;
    ASSERT_TRUE(takes(kLeast));
    ASSERT_TRUE(takes(kMost));
    ASSERT_FALSE(takes(-1e-09));
    ASSERT_FALSE(takes(1.9880001e-06));
    const auto [shipped, along] = separation(chip);
    EXPECT_GT(shipped, 1.5);
    std::vector<double> delays;
    for (int k = 0; k <= 19; ++k) delays.push_back(k * 1e-07);
    delays.push_back(kMost);
    for (const double delay : delays) {
      Value tree = chip;
      base::dotted::set(tree.as_dict(), "M0.setting.TRIGD", Value(delay));
      const auto [parted, direction] = separation(tree);
      EXPECT_GE(parted, shipped / 2) << "M0.setting.TRIGD " << delay << ", shipped " << shipped;
      EXPECT_LT(std::abs(std::arg(direction / along)), 0.3) << "M0.setting.TRIGD " << delay;
    }
  }
}

// The digitisers' noise has a fixed density: a shot's value over a window
// of t seconds spreads as read_noise x sqrt(1.024 us / t) at every rate (the
// chip's read_noise, 0.02 where it gives none, is a shot's over 1024 samples
// at 1 GS/s), at 0.403 (the least rate the tools take for Q0's 2-us
// readout), 1 and 2.5 GS/s, on each chip's architecture: the window a
// Measure gate gives by default, 1024 samples cut to the readout's, lasts
// 2, 1.024 and 0.4096 us there. Where the gate's window is the readout's
// every sample (demo, s18), a shot spreads alike at the three rates and
// the states part as far. (2000 shots a state: a cloud's spread is known
// to 1.1%, the parting to 1.6%.)
TEST(DemoChips, AReadoutOfTheSameLengthPartsTheStatesAlikeAtEveryRate) {
  road::install();
  base::SuppressStdout quiet;
  const auto spread_of_zero = [](const Value& tree) {
    const platform::razud::TreeContext ctx(tree);
    auto backend = road::backend();
    const auto zero = shots(ctx, *backend, "Q0", '0');
    std::complex<double> c0 = 0;
    for (auto z : zero) c0 += z / static_cast<double>(zero.size());
    double squares = 0;
    for (auto z : zero) squares += std::norm(z - c0);
    return std::sqrt(squares / (2.0 * static_cast<double>(zero.size() - 1)));
  };
  for (const auto& [file, arch, windowed] : {std::tuple{"data/demo-chip.json", "utils.arch:veyra", true},
                                             {"data/demo-chip-s18.json", "utils.arch:s18", true},
                                             {"data/demo-chip-veyra2.json", "utils.arch:veyra2", false}}) {
    SCOPED_TRACE(file);
    ArchScope scope(arch);
    const Value chip = chip_file(file);
    const Value* given = chip["Q0"]["qubit"].get("read_noise");
    const double read_noise = given ? given->to_real() : 0.02;
    const double duration = chip["gate"]["Measure"]["Q0"]["params"]["duration"].to_real();
    std::vector<double> parted;
    for (const double rate : {4.0300001e8, 1e9, 2.5e9}) {
      SCOPED_TRACE("M0.adcsr " + std::to_string(rate));
      Value tree = chip;
      base::dotted::set(tree.as_dict(), "M0.adcsr", Value(rate));
      const double samples = std::round(duration * rate);
      const double by_default = read_noise * std::sqrt(1.024e-06 / (std::min(1024.0, samples) / rate));
      EXPECT_NEAR(spread_of_zero(tree), by_default, 0.06 * by_default) << "the default window";
      if (!windowed) continue;
      base::dotted::set(tree.as_dict(), "gate.Measure.Q0.params.window",
                        base::list({Value(0), Value(static_cast<std::int64_t>(samples))}));
      const double whole = read_noise * std::sqrt(1.024e-06 / duration);
      EXPECT_NEAR(spread_of_zero(tree), whole, 0.06 * whole) << "the whole readout";
      parted.push_back(separation(tree).first);
    }
    if (!windowed) continue;
    EXPECT_NEAR(parted[0] / parted[1], 1.0, 0.1) << "at 0.403 GS/s " << parted[0] << ", at 1 GS/s " << parted[1];
    EXPECT_NEAR(parted[2] / parted[1], 1.0, 0.1) << "at 2.5 GS/s " << parted[2] << ", at 1 GS/s " << parted[1];
    if (std::getenv("KV_PRINT_CAL"))
      std::fprintf(stderr, "%s parts the states by %.3f / %.3f / %.3f\n", file, parted[0], parted[1], parted[2]);
  }
}

// A readout right after the pi pulse (measure.delaybeforeread 0 or 1 ns,
// which the tools take) finds Q0 as the pulse left it, on each chip's
// architecture: its single shots in 1 are classified 1 (with the gate's
// "phi" and "threshold") as often, and part from those in 0 as far, as with
// the shipped delay (5e-08 s), however the record and veyra2's readout drive
// start on the digitiser's clock (up to 16 ns) before the readout: the
// delays up to 12 ns put the readout at every quarter of that clock,
// wherever the chip's pi pulse ends. (2000 shots a state: P(1|1) is known
// to 0.6%, the parting to 1.6%.)
TEST(DemoChips, AReadoutRightAfterThePulseFindsTheStateItLeft) {
  road::install();
  base::SuppressStdout quiet;
  for (const auto& [file, arch] : kDemoChips) {
    SCOPED_TRACE(file);
    ArchScope scope(arch);
    const Value chip = chip_file(file);
    const Value& params = chip["gate"]["Measure"]["Q0"]["params"];
    const double phi = params["phi"].to_real(), threshold = params["threshold"].to_real();
    const auto one_given_one = [&](const Value& tree) {
      const platform::razud::TreeContext ctx(tree);
      auto backend = road::backend();
      const auto one = shots(ctx, *backend, "Q0", '1');
      double n = 0;
      for (auto z : one) n += (z * std::polar(1.0, -phi)).real() > threshold;
      return n / static_cast<double>(one.size());
    };
    ASSERT_EQ(chip["measure"]["delaybeforeread"], Value(5e-08));
    const double shipped = one_given_one(chip);
    const double parted = separation(chip).first;
    EXPECT_GT(shipped, 0.88);
    for (const Value& delay : {Value(0), Value(1e-09), Value(4e-09), Value(8e-09), Value(1.2e-08)}) {
      SCOPED_TRACE("measure.delaybeforeread " + delay.repr());
      Value tree = chip;
      base::dotted::set(tree.as_dict(), "measure.delaybeforeread", delay);
      const double found = one_given_one(tree), apart = separation(tree).first;
      EXPECT_GE(found, shipped - 0.03) << "shipped " << shipped;
      EXPECT_GE(apart, 0.9 * parted) << "shipped " << parted;
      if (std::getenv("KV_PRINT_CAL"))
        std::fprintf(stderr, "%s delaybeforeread %s: P(1|1) %.4f (shipped %.4f), parted %.3f (shipped %.3f)\n", file,
                     delay.repr().c_str(), found, shipped, apart, parted);
    }
  }
}

// A Measure of no length reads nothing: the instruments refuse it on each
// chip's architecture, naming its duration in the tools' words with the
// range they name, before anything is recorded.
TEST(DemoChips, AReadoutOfNoLengthIsRefusedByTheInstruments) {
  road::install();
  base::SuppressStdout quiet;
  for (const auto& [file, arch] : kDemoChips) {
    SCOPED_TRACE(file);
    ArchScope scope(arch);
    Value tree = chip_file(file);
    base::dotted::set(tree.as_dict(), "gate.Measure.Q0.params.duration", Value(0.0));
    const std::string channel = tree["M0"]["channel"]["ADC"].as_text();
    const platform::razud::TreeContext ctx(tree);
    auto backend = road::backend();
    try {
      shots(ctx, *backend, "Q0", '0');
      ADD_FAILURE() << "a readout of no length recorded";
    } catch (const base::RuntimeError& e) {
      const std::string& m = e.message();
      const std::string words = "instrument channel " + channel + " (M0): " + channel +
                                ".Coefficient wList[0] duration must be a time from 3.3444817e-09 to 0.00104856 "
                                "seconds (the readout of " + channel + ".Coefficient wList[0] is recorded for its "
                                "duration and up to 1.6e-08 s of the digitiser's clock on the readout line M0 (" +
                                channel + "), whose acquisition memory holds 1048576 samples";
      EXPECT_NE(m.find(words), std::string::npos) << m;
      EXPECT_TRUE(m.ends_with("within half its rate of it), got 0.0")) << m;
    }
  }
}

TEST(DemoChips, ReadoutCalibrationFitsTheSimulatedTruth) { check_chip("data/demo-chip.json", "utils.arch:veyra"); }

TEST(DemoChips, S18ChipOnItsArchitecture) { check_chip("data/demo-chip-s18.json", "utils.arch:s18"); }

TEST(DemoChips, Veyra2ChipOnItsArchitecture) { check_chip("data/demo-chip-veyra2.json", "utils.arch:veyra2"); }
