// The compiled road is real: what the chip's configuration says, and what
// the instruments are sent, changes the physics the records show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "base/dotted.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"

namespace road = korvendal::arch::road;
namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
using base::Value;

namespace {

Value demo_chip() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

Value with(Value tree, const std::string& key, Value v) {
  base::dotted::set(tree.as_dict(), key, std::move(v));
  return tree;
}

// Q0's excited population after two R pulses of each amplitude.
std::vector<double> rabi(const Value& tree, const std::vector<double>& amps, sim::RunOptions options = {}) {
  road::install();
  const platform::razud::TreeContext ctx(tree);
  sim::CompiledInstruments backend(std::move(options));
  auto t = korvendal::templates::make_template("rabi_in_group");
  const platform::razud::TaskSpec spec{"Rabi", "population", 1024, false};
  base::SuppressStdout quiet;
  std::vector<double> out;
  for (std::size_t i = 0; i < amps.size(); ++i) {
    const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                          {"drive_amp", amps[i]}, {"width", 3e-08}};
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{i};
    const base::Dict instruments;
    const Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
    out.push_back(r["population"].as_array().reals().at(0));
  }
  return out;
}

const std::vector<double> kAmps{0.0, 0.08, 0.16, 0.24, 0.32};

double span(const std::vector<double>& p) {
  return *std::max_element(p.begin(), p.end()) - *std::min_element(p.begin(), p.end());
}

}  // namespace

TEST(RoadIsReal, TheChipAsConfiguredShowsRabi) {
  const auto p = rabi(demo_chip(), kAmps);
  EXPECT_LT(p[0], 0.15);  // readout errors only
  EXPECT_GT(span(p), 0.7);
}

TEST(RoadIsReal, SilencedDriveWritesFlattenRabi) {
  sim::RunOptions options;
  options.edit_commands = [](vz::CommandList& list) {
    for (vz::DeviceCommand& c : list) {
      auto* w = std::get_if<vz::WRITE>(&c);
      if (w != nullptr && w->address.starts_with("Q0.waveform.RF")) w->value = "zero()";
    }
  };
  const auto p = rabi(demo_chip(), kAmps, options);
  EXPECT_LT(span(p), 0.05);
}

TEST(RoadIsReal, ADetunedDriveBendsTheCurve) {
  // 10 MHz off resonance the drive no longer reaches the excited state: the
  // largest population falls well below the resonant one.
  const Value tree = demo_chip();
  const double f = tree["gate"]["R"]["Q0"]["params"]["frequency"].to_real();
  const auto p = rabi(with(tree, "gate.R.Q0.params.frequency", f + 1e7), kAmps);
  const auto resonant = rabi(tree, kAmps);
  EXPECT_LT(*std::max_element(p.begin(), p.end()), 0.8 * *std::max_element(resonant.begin(), resonant.end()));
}

TEST(RoadIsReal, AReadoutOffItsResonatorOrLateWindowLosesTheContrast) {
  const Value tree = demo_chip();
  const double f = tree["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real();
  const double kappa = tree["Q0"]["qubit"]["kappa"].to_real();
  EXPECT_LT(span(rabi(with(tree, "gate.Measure.Q0.params.frequency", f + 5 * kappa), kAmps)), 0.3);
  const double trigd = tree["M0"]["setting"]["TRIGD"].to_real();
  const double length = tree["gate"]["Measure"]["Q0"]["params"]["duration"].to_real();
  EXPECT_LT(span(rabi(with(tree, "M0.setting.TRIGD", trigd + length), kAmps)), 0.3);
}

TEST(RoadIsReal, PhiTurnedByPiTurnsPopulationsOver) {
  Value tree = demo_chip();
  const auto p = rabi(tree, kAmps);
  const double phi = tree["gate"]["Measure"]["Q0"]["params"]["phi"].to_real();
  tree = with(tree, "gate.Measure.Q0.params.phi", phi + std::numbers::pi);
  tree = with(tree, "gate.Measure.Q0.params.threshold", 0.0);
  const auto q = rabi(tree, kAmps);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(q[i], 1 - p[i], 0.03) << i;
}
