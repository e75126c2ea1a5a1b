// The demo chips' readout calibration fits their simulated truth: with the
// "phi" and "threshold" of each qubit's Measure gate, single shots of state 0
// and state 1 are told apart (assignment fidelity >= 0.9) on the compiled
// road of each chip's architecture, and stay apart at every trigger delay
// the readout's rule takes. KV_PRINT_CAL=1 prints the values that the
// simulated clouds call for.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/dotted.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/record_window.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/razud/wire.hpp"

namespace road = korvendal::arch::road;
using base::Value;

namespace {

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

class ArchScope {
 public:
  explicit ArchScope(const char* arch) { setenv("VEDEZ_ARCH", arch, 1); }
  ~ArchScope() { unsetenv("VEDEZ_ARCH"); }
};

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
  for (const auto& [file, arch] : {std::pair{"data/demo-chip.json", "utils.arch:veyra"},
                                   {"data/demo-chip-s18.json", "utils.arch:s18"},
                                   {"data/demo-chip-veyra2.json", "utils.arch:veyra2"}}) {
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

TEST(DemoChips, ReadoutCalibrationFitsTheSimulatedTruth) { check_chip("data/demo-chip.json", "utils.arch:veyra"); }

TEST(DemoChips, S18ChipOnItsArchitecture) { check_chip("data/demo-chip-s18.json", "utils.arch:s18"); }

TEST(DemoChips, Veyra2ChipOnItsArchitecture) { check_chip("data/demo-chip-veyra2.json", "utils.arch:veyra2"); }
