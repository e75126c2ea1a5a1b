// veyra2 on the simulated instruments: where a readout lies on the
// 800-ns sub-trigger grid changes nothing about what it records. The demo
// chip's readout LO lies 200 MHz from the tone, so the carrier is real.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"

namespace road = korvendal::arch::road;
namespace circuits = korvendal::circuits;
using base::Value;

namespace {

// The file is read as binary and whole into one string, so the decoder sees its bytes unchanged
// before turning them into the chip's settings tree.
Value veyra2_chip() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip-veyra2.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

// Sets VEDEZ_ARCH for the scope's lifetime; the destructor unsets it rather than restoring an
// earlier value, so any value set before the test is gone after it.
class ArchScope {
 public:
  explicit ArchScope(const char* arch) { setenv("VEDEZ_ARCH", arch, 1); }
  ~ArchScope() { unsetenv("VEDEZ_ARCH"); }
};

// The mean IQ of Q0, never driven, read after waiting `wait` seconds.
std::complex<double> idle_read(const Value& chip, double wait, std::size_t i) {
  const platform::razud::TreeContext ctx(chip);
  const circuits::Names q0{"Q0"};
  circuits::Circuit c = circuits::init_bias(ctx, q0);
  c.add(circuits::Instruction::call("Delay", {Value(wait)}), "Q0");
  // The barrier holds the readout back until the delay has ended, so `wait` moves the readout's
  // start along the time line and with it its place on the sub-trigger grid.
  c.add(circuits::Instruction::name("Barrier"), q0);
  c.extend(circuits::readout(ctx, q0));
  const Value circuit = c.to_value();
  // Each point averages 40000 "iq" shots; the spec carries its own shared copy of the chip tree.
  const platform::razud::TaskSpec spec{"IdleRead", "iq", 40000, false, std::make_shared<const Value>(chip)};
  const Value program = road::compile_point(circuit, ctx, spec);
  platform::razud::sim::CompiledInstruments backend;
  // Each offset is run as its own point, index i.
  const std::vector<std::size_t> index{i};
  const base::Dict args, instruments;
  const Value r =
      backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  // The mean is the plain average of every shot's complex IQ, so its phase and magnitude are what
  // the checks below compare.
  std::complex<double> mean = 0;
  const auto iq = r["iq"].as_array().complexes();
  for (auto z : iq) mean += z;
  return mean / static_cast<double>(iq.size());
}

}  // namespace

TEST(Veyra2Phase, AnIdleQubitReadsTheSameWhereverItsReadoutLies) {
  road::install();
  ArchScope scope("utils.arch:veyra2");
  base::SuppressStdout quiet;
  const Value chip = veyra2_chip();
  // The readout LO must lie more than 100 MHz from the Measure tone, so the recorded carrier turns
  // over time and a readout's position could show in its phase.
  ASSERT_GT(std::abs(chip["M0"]["setting"]["LO"].to_real() -
                     chip["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real()),
            1e8);
  std::vector<std::complex<double>> means;
  // The offsets from 1000 ns to 1799 ns span 799 ns, just under one 800-ns period, including one
  // 3.9 ns after the first; 4000 ns lies 3000 ns, or 3.75 periods, after 1000 ns.
  const std::vector<double> offsets{1000e-9, 1003.9e-9, 1100e-9, 1350e-9, 1600e-9, 1799e-9, 4000e-9};
  for (std::size_t i = 0; i < offsets.size(); ++i) means.push_back(idle_read(chip, offsets[i], i));
  for (std::size_t i = 1; i < means.size(); ++i) {
    // std::remainder wraps each phase difference into [-pi, pi], so a difference of 2*pi - 0.01
    // counts as -0.01; every offset is compared with the first, not with its neighbour.
    EXPECT_NEAR(std::remainder(std::arg(means[i]) - std::arg(means[0]), 2 * std::numbers::pi), 0.0, 0.02)
        << "offset " << offsets[i] << ": " << means[i] << " vs " << means[0];
    // The magnitude must match the first offset's to within 1 percent.
    EXPECT_NEAR(std::abs(means[i]) / std::abs(means[0]), 1.0, 0.01) << "offset " << offsets[i];
  }
}
