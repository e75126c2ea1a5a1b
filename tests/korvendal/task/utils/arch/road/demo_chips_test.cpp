// The demo chips' readout calibration fits their simulated truth: with the
// "phi" and "threshold" of each qubit's Measure gate, single shots of state 0
// and state 1 are told apart (assignment fidelity >= 0.9) on the compiled
// road of each chip's architecture. KV_PRINT_CAL=1 prints the values that
// the simulated clouds call for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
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

}  // namespace

TEST(DemoChips, ReadoutCalibrationFitsTheSimulatedTruth) { check_chip("data/demo-chip.json", "utils.arch:veyra"); }

TEST(DemoChips, S18ChipOnItsArchitecture) { check_chip("data/demo-chip-s18.json", "utils.arch:s18"); }

TEST(DemoChips, Veyra2ChipOnItsArchitecture) { check_chip("data/demo-chip-veyra2.json", "utils.arch:veyra2"); }
