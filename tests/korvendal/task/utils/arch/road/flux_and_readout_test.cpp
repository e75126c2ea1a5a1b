// The simulated chip under flux and in multiplexed readout, measured through
// the compiled road and held against numbers worked out from the chip's
// truth: spectroscopy follows the flux curve, the resonator is pulled by the
// qubit at its readout bias, and tones meant for other resonators of a line
// leave a resonator in place.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/sim_chip.hpp"
#include "platform/razud/wire.hpp"

namespace road = korvendal::arch::road;
namespace sim = platform::razud::sim;
using base::Value;

namespace {

constexpr double kPi = std::numbers::pi;

Value demo_chip() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

sim::QubitTruth truth_of(const Value& tree, const std::string& q) { return sim::chip_from_tree(tree).qubits.at(q); }

// One result per argument set: each point built by the template, compiled
// and measured by the simulated instruments.
std::vector<Value> measure(const Value& tree, const char* name, const std::vector<base::Dict>& points,
                           const char* signal, std::int64_t shots) {
  road::install();
  const platform::razud::TreeContext ctx(tree);
  sim::CompiledInstruments backend;
  auto t = korvendal::templates::make_template(name);
  const platform::razud::TaskSpec spec{name, signal, shots, false};
  base::SuppressStdout quiet;
  std::vector<Value> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Value circuit = t->build_circuit(points[i], ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{i};
    const base::Dict instruments;
    out.push_back(backend.acquire(platform::razud::PointRequest{spec, points[i], instruments, circuit, program, ctx, index}));
  }
  return out;
}

// The c that best fits y = a + b shape(x - c) (a, b by least squares) on a
// grid of c in [lo, hi], with that b.
template <class Shape>
std::pair<double, double> fit_centre(const std::vector<double>& x, const std::vector<double>& y, double lo, double hi,
                                     double step, Shape shape) {
  double best = 1e300, centre = lo, scale = 0;
  for (double c = lo; c <= hi; c += step) {
    double s1 = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double u = shape(x[k] - c);
      s1 += 1;
      sx += u;
      sxx += u * u;
      sy += y[k];
      sxy += u * y[k];
    }
    const double b = (s1 * sxy - sx * sy) / (s1 * sxx - sx * sx), a = (sy - b * sx) / s1;
    double err = 0;
    for (std::size_t k = 0; k < x.size(); ++k) err += std::pow(a + b * shape(x[k] - c) - y[k], 2);
    if (err < best) {
      best = err;
      centre = c;
      scale = b;
    }
  }
  return {centre, scale};
}

// The low-power resonator with the qubit in 0 at a bias.
double pulled(const sim::QubitTruth& t, double bias) { return t.fr_bare + t.g * t.g / (t.fr_bare - t.f01_at(bias)); }

// Q0's resonator dip over the readout-frequency offsets `offsets` (Hz, from
// the calibrated readout frequency), read with `read` and, for s21vsflux,
// at readout bias `bias`: the frequency (absolute) of the fitted dip.
double dip(const Value& tree, const char* name, const Value& read, const std::vector<double>& offsets,
           std::optional<double> bias, double around) {
  std::vector<base::Dict> points;
  for (double f : offsets) {
    base::Dict args{{"qubits", read}, {"qubits_read", read}, {"freq", f}, {"state", 0}, {"delay", 0.0}};
    if (bias) {
      args.set("qubits_scan", read);
      args.set("read_bias", *bias);
      args.set("absolute", true);
    }
    points.push_back(std::move(args));
  }
  const std::vector<Value> results = measure(tree, name, points, "iq_avg", 4096);
  const double f0 = tree["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real();
  const sim::QubitTruth t = truth_of(tree, "Q0");
  std::vector<double> x, y;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const base::Array& iq = results[k]["iq_avg"].as_array();
    x.push_back(f0 + offsets[k]);
    y.push_back(std::norm(iq.complexes().at(0)));
  }
  // |S21|^2 = 1 - (2 depth - depth^2) / (1 + (2 (f - fres) / kappa)^2) times the chain's gain.
  const auto lorentz = [&](double d) { return 1 / (1 + std::pow(2 * d / t.kappa, 2)); };
  return fit_centre(x, y, around - 3e6, around + 3e6, 2e3, lorentz).first;
}

std::vector<double> span_of(double half, double step) {
  std::vector<double> out;
  for (double f = -half; f <= half + 1e-3; f += step) out.push_back(f);
  return out;
}

}  // namespace

TEST(FluxAndReadout, SpectroscopyFollowsTheFluxCurve) {
  // spectrum_2d at each bias whose f01(b) lies within the drive's band (the
  // LO is the calibrated one, 150 MHz above f01(0); the band is 0.9 GHz
  // either side of it at 2 GS/s, so biases 0, 0.1, 0.2 and 0.8 are in it,
  // 0.3 and 0.5 put f01 1.2 and 4.5 GHz below the LO): a 2 us square pulse of
  // pi area swept around f01(b). The line's centre, fitted with the
  // pulse's own line shape, lies at f01(b); its contrast is at least half
  // of that at bias 0.
  const Value tree = demo_chip();
  const sim::QubitTruth t = truth_of(tree, "Q0");
  const double lo = tree["Q0"]["setting"]["LO"].to_real();
  const double band = 0.45 * tree["Q0"]["waveform"]["SR"].to_real();
  const double duration = 2e-06, amp = 0.5 / (t.rabi * duration);  // 2 pi rabi amp T = pi
  const double omega = 2 * kPi * t.rabi * amp;
  const auto shape = [&](double d) {
    const double w = std::hypot(omega, 2 * kPi * d);
    return omega * omega / (w * w) * std::pow(std::sin(w * duration / 2), 2);
  };
  double contrast0 = 0;
  int measured = 0;
  for (double b : {0.0, 0.1, 0.2, 0.3, 0.5, 0.8}) {
    const double f01 = t.f01_at(b);
    if (std::abs(f01 - lo) > band) continue;
    ++measured;
    std::vector<base::Dict> points;
    std::vector<double> freqs;
    for (double d : span_of(1.5e6, 1e5)) {
      freqs.push_back(f01 + d);
      points.push_back({{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                        {"drive_amp", amp}, {"duration", duration}, {"freq", f01 + d}, {"bias", b},
                        {"absolute", true}, {"from_idle", true}});
    }
    const std::vector<Value> results = measure(tree, "spectrum_2d", points, "population", 2048);
    std::vector<double> p;
    for (const Value& r : results) p.push_back(r["population"].as_array().reals().at(0));
    const auto [centre, contrast] = fit_centre(freqs, p, f01 - 3e5, f01 + 3e5, 1e3, shape);
    EXPECT_NEAR(centre, f01, 2e4) << "bias " << b;
    if (b == 0.0) contrast0 = contrast;
    EXPECT_GT(contrast, 0.5 * contrast0) << "bias " << b;
  }
  EXPECT_EQ(measured, 4);
}

TEST(FluxAndReadout, TheResonatorFollowsTheFluxBiasWithTheChipsPeriod) {
  // s21vsflux over a full flux period and one bias a period on: the dip at
  // each readout bias lies at fr_bare + g^2 / (fr_bare - f01(b)), so it
  // repeats with the period.
  const Value tree = demo_chip();
  const sim::QubitTruth t = truth_of(tree, "Q0");
  const double f0 = tree["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real();
  const Value q0 = base::tuple({"Q0"});
  std::vector<double> biases;
  for (int k = -5; k <= 5; ++k) biases.push_back(t.sweet + t.period * k / 10.0);
  biases.push_back(t.sweet + t.period * 1.2);
  for (double b : biases) {
    const double expected = pulled(t, b);
    std::vector<double> offsets;
    for (double d : span_of(3e6, 2e5)) offsets.push_back(expected - f0 + d);
    EXPECT_NEAR(dip(tree, "S21vsflux_scan", q0, offsets, b, expected), expected, 5e4) << "bias " << b;
  }
  // The pull spans more than the test's resolution: the bias does move it.
  EXPECT_GT(pulled(t, 0) - pulled(t, t.sweet + t.period / 2), 1e6);
}

TEST(FluxAndReadout, LineNeighboursLeaveAResonatorInPlace) {
  // s21 of Q0 alone and with the two other qubits of its line read at once
  // (their tones 250 and 500 MHz away): the same dip within 10 kHz.
  const Value tree = demo_chip();
  const sim::QubitTruth t = truth_of(tree, "Q0");
  ASSERT_EQ(tree["Q1"]["probe"], tree["Q0"]["probe"]);
  ASSERT_EQ(tree["Q2"]["probe"], tree["Q0"]["probe"]);
  const double f0 = tree["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real();
  const double expected = pulled(t, t.idle_bias);
  std::vector<double> offsets;
  for (double d : span_of(3e6, 2e5)) offsets.push_back(expected - f0 + d);
  const double alone = dip(tree, "S21_template", base::tuple({"Q0"}), offsets, std::nullopt, expected);
  const double together = dip(tree, "S21_template", base::tuple({"Q0", "Q1", "Q2"}), offsets, std::nullopt, expected);
  EXPECT_NEAR(together, alone, 1e4);
  EXPECT_NEAR(alone, expected, 5e4);
}
