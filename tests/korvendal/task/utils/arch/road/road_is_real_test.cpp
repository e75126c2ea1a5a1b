// The compiled road is real: what the software is configured to send, and
// what the instruments are sent, changes the physics the records show; the
// chip itself (its truth and wiring) is the demo chip file, which no
// configuration moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <fstream>
#include <numbers>
#include <sstream>

#include <Eigen/Dense>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/gcc12_restrict.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"

namespace road = korvendal::arch::road;
namespace circuits = korvendal::circuits;
namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
using base::Value;

namespace {

using test_support::ArchScope;

Value demo_chip(const char* file = "data/demo-chip.json") {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

Value with(Value tree, const std::string& key, Value v) {
  base::dotted::set(tree.as_dict(), key, std::move(v));
  return tree;
}

// The chip the instruments measure: the demo chip file, whatever the tree.
const std::shared_ptr<const Value>& truth() {
  static const auto chip = std::make_shared<const Value>(demo_chip());
  return chip;
}

// The excited population of each qubit of `read` after two R pulses of each
// amplitude on Q0: [amplitude][read qubit].
// The same measured by `backend` on a tree shared with the caller (one task).
std::vector<std::vector<double>> rabi_read_on(sim::CompiledInstruments& backend, const std::shared_ptr<const Value>& tree,
                                              const std::vector<double>& amps, const std::vector<std::string>& read) {
  road::install();
  const platform::razud::TreeContext ctx(tree);
  auto t = korvendal::templates::make_template("rabi_in_group");
  const platform::razud::TaskSpec spec{"Rabi", "population", 1024, false, truth()};
  base::SuppressStdout quiet;
  base::List reads;
  for (const std::string& q : read) reads.push_back(Value(q));
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < amps.size(); ++i) {
    const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", Value(base::Tuple(reads))},
                          {"drive_amp", amps[i]}, {"width", 3e-08}};
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{i};
    const base::Dict instruments;
    const Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
    out.push_back(r["population"].as_array().reals());
  }
  return out;
}

std::vector<std::vector<double>> rabi_read(const Value& tree, const std::vector<double>& amps,
                                           const std::vector<std::string>& read, sim::RunOptions options = {}) {
  sim::CompiledInstruments backend(std::move(options));
  return rabi_read_on(backend, std::make_shared<const Value>(tree), amps, read);
}

// Q0's excited population after two R pulses of each amplitude.
std::vector<double> rabi(const Value& tree, const std::vector<double>& amps, sim::RunOptions options = {}) {
  std::vector<double> out;
  for (const auto& p : rabi_read(tree, amps, {"Q0"}, std::move(options))) out.push_back(p.at(0));
  return out;
}

const std::vector<double> kAmps{0.0, 0.08, 0.16, 0.24, 0.32};

// Q0's measured excited population after one square R pulse of amplitude
// `amp` lasting each time of `lengths` (a Rabi oscillation in time).
std::vector<double> timed_rabi(const Value& tree, double amp, const std::vector<double>& lengths) {
  road::install();
  const platform::razud::TreeContext ctx(tree);
  sim::CompiledInstruments backend;
  const platform::razud::TaskSpec spec{"TimedRabi", "population", 2048, false, truth()};
  base::SuppressStdout quiet;
  std::vector<double> out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const circuits::Names q0{"Q0"};
    circuits::Circuit c = circuits::init_bias(ctx, q0);
    // Width 0: a rectangle as long as its plateau.
    const circuits::WithClause w{{{"width", Value(0.0)}, {"plateau", Value(lengths[i])}, {"amp", Value(amp)}}};
    c.add(circuits::Instruction::call("R", {Value(0)}, w), "Q0");
    c.add(circuits::Instruction::name("Barrier"), q0);
    c.extend(circuits::readout(ctx, q0));
    const Value circuit = c.to_value();
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{i};
    const base::Dict args, instruments;
    const Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
    out.push_back(r["population"].as_array().reals().at(0));
  }
  return out;
}

// The best fit p = c0 + c1 cos(2 pi f t) + c2 sin(2 pi f t) over a grid of f
// in [lo, hi]: the frequency and the oscillation's half swing hypot(c1, c2).
std::pair<double, double> fit_oscillation(const std::vector<double>& t, const std::vector<double>& p, double lo,
                                          double hi) {
  double best_err = 1e300, best_f = 0, best_amp = 0;
  for (int s = 0; s <= 4000; ++s) {
    const double f = lo + (hi - lo) * s / 4000;
    Eigen::MatrixXd a(t.size(), 3);
    Eigen::VectorXd y(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
      a(k, 0) = 1;
      a(k, 1) = std::cos(2 * std::numbers::pi * f * t[k]);
      a(k, 2) = std::sin(2 * std::numbers::pi * f * t[k]);
      y(k) = p[k];
    }
    const Eigen::VectorXd c = a.colPivHouseholderQr().solve(y);
    const double err = (a * c - y).squaredNorm();
    if (err < best_err) {
      best_err = err;
      best_f = f;
      best_amp = std::hypot(c(1), c(2));
    }
  }
  return {best_f, best_amp};
}

double span(const std::vector<double>& p) {
  return *std::max_element(p.begin(), p.end()) - *std::min_element(p.begin(), p.end());
}

// The mean IQ of Q0, never driven, read after waiting `wait` seconds.
std::complex<double> idle_read(const Value& chip, double wait, std::size_t i) {
  const platform::razud::TreeContext ctx(chip);
  const circuits::Names q0{"Q0"};
  circuits::Circuit c = circuits::init_bias(ctx, q0);
  c.add(circuits::Instruction::call("Delay", {Value(wait)}), "Q0");
  c.add(circuits::Instruction::name("Barrier"), q0);
  c.extend(circuits::readout(ctx, q0));
  const Value circuit = c.to_value();
  const platform::razud::TaskSpec spec{"IdleRead", "iq", 40000, false, std::make_shared<const Value>(chip)};
  const Value program = road::compile_point(circuit, ctx, spec);
  platform::razud::sim::CompiledInstruments backend;
  const std::vector<std::size_t> index{i};
  const base::Dict args, instruments;
  const Value r =
      backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  std::complex<double> mean = 0;
  const auto iq = r["iq"].as_array().complexes();
  for (auto z : iq) mean += z;
  return mean / static_cast<double>(iq.size());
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

TEST(RoadIsReal, ADetunedDriveFollowsTheDetunedRabiFormula) {
  // A square pulse of Rabi frequency W, detuned by D: the excited population
  // oscillates at sqrt(W^2 + D^2) between 0 and W^2 / (W^2 + D^2). The
  // resonant curve gives W and the readout's scale (its full swing is 0 to
  // 1); the detuned one must then swing W^2 / (W^2 + D^2) of it, at the
  // generalised Rabi frequency.
  const Value tree = demo_chip();
  const double f = tree["gate"]["R"]["Q0"]["params"]["frequency"].to_real();
  constexpr double kDetuning = 1e7;
  std::vector<double> lengths;
  for (int k = 0; k <= 30; ++k) lengths.push_back(1e-08 * k);
  const auto resonant = timed_rabi(tree, 0.1, lengths);
  const auto detuned = timed_rabi(with(tree, "gate.R.Q0.params.frequency", f + kDetuning), 0.1, lengths);
  const auto [w, swing] = fit_oscillation(lengths, resonant, 3e6, 2e7);
  const auto [w_detuned, swing_detuned] = fit_oscillation(lengths, detuned, 5e6, 3e7);
  const double peak = w * w / (w * w + kDetuning * kDetuning);
  const double generalised = std::sqrt(w * w + kDetuning * kDetuning);
  // W/2pi = rabi x amp = 9.26 MHz on the demo chip: the peak is 0.46.
  EXPECT_NEAR(w, 0.1 * tree["Q0"]["qubit"]["rabi"].to_real(), 0.03 * w);
  EXPECT_NEAR(swing_detuned / swing, peak, 0.04) << "resonant swing " << swing << ", detuned " << swing_detuned;
  EXPECT_NEAR(w_detuned, generalised, 0.03 * generalised);
}

// A readout off its resonator loses the contrast; a window that the trigger
// delay puts after the readout would record noise, and the instruments
// refuse it, naming the delay (the demo chips' readouts: DemoChips).
TEST(RoadIsReal, AReadoutOffItsResonatorLosesTheContrastAndALateWindowIsRefused) {
  const Value tree = demo_chip();
  const double f = tree["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real();
  const double kappa = tree["Q0"]["qubit"]["kappa"].to_real();
  EXPECT_LT(span(rabi(with(tree, "gate.Measure.Q0.params.frequency", f + 5 * kappa), kAmps)), 0.3);
  const double trigd = tree["M0"]["setting"]["TRIGD"].to_real();
  const double length = tree["gate"]["Measure"]["Q0"]["params"]["duration"].to_real();
  test_support::expect_error_containing<base::RuntimeError>(
      [&] { rabi(with(tree, "M0.setting.TRIGD", trigd + length), kAmps); },
      "instrument channel AD1.CH1 (M0): M0.setting.TRIGD must be a time from 0.0 to 1.988e-06 seconds (");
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

TEST(RoadIsReal, WritingTheQubitsTruthIntoTheTreeChangesNoMeasurement) {
  // The tree's "qubit" members are a client's notes, not the chip.
  Value tree = demo_chip();
  for (const char* key : {"f01", "rabi", "T1", "fr", "chi"}) {
    const std::string at = std::string("Q0.qubit.") + key;
    tree = with(tree, at, tree["Q0"]["qubit"][key].to_real() * 1.3);
  }
  EXPECT_EQ(rabi(tree, kAmps), rabi(demo_chip(), kAmps));
}

TEST(RoadIsReal, TasksInARowMeasureAsEachAloneOnTheSameTreeOrAnother) {
  // The instruments keep their model of the chip from one task to the next
  // only while the next measures on the very same tree: a tree whose drive
  // LO moved (which the compile follows) is read again, or the drive would
  // land off resonance.
  const auto a = std::make_shared<const Value>(demo_chip());
  const auto b = std::make_shared<const Value>(with(*a, "Q0.setting.LO", (*a)["Q0"]["setting"]["LO"].to_real() + 3e7));
  sim::CompiledInstruments backend;
  const auto first = rabi_read_on(backend, a, kAmps, {"Q0"});
  EXPECT_EQ(rabi_read_on(backend, a, kAmps, {"Q0"}), first);
  EXPECT_EQ(rabi_read_on(backend, b, kAmps, {"Q0"}), rabi_read(*b, kAmps, {"Q0"}));
  EXPECT_EQ(rabi_read_on(backend, a, kAmps, {"Q0"}), first);
}

TEST(RoadIsReal, ADriveSentToAnotherQubitsChannelsDrivesThatQubit) {
  // Q0's drive, tuned to Q1 (its frequency and LO), sent to Q1's I and Q
  // channels: Q1 turns, Q0 stays in 0. The group is Q0 alone, so the head of
  // the circuit parks Q1 at its iso bias, a GHz below where the drive is
  // tuned, where no drive at its idle frequency could turn it: Q1's iso bias
  // is written as its idle bias so that it waits for the drive where it is
  // tuned.
  const Value chip = demo_chip();
  Value tree = with(chip, "Q0.channel.I", chip["Q1"]["channel"]["I"]);
  tree = with(tree, "Q1.biaslst.iso_bias", chip["Q1"]["biaslst"]["idle_bias"]);
  tree = with(tree, "Q0.channel.Q", chip["Q1"]["channel"]["Q"]);
  tree = with(tree, "Q0.setting.LO", chip["Q1"]["setting"]["LO"]);
  tree = with(tree, "gate.R.Q0.params.frequency", chip["gate"]["R"]["Q1"]["params"]["frequency"]);
  // Each qubit read on its own (the line's calibration reads one at a time).
  std::vector<double> q0, q1;
  for (const auto& point : rabi_read(tree, kAmps, {"Q0"})) q0.push_back(point.at(0));
  for (const auto& point : rabi_read(tree, kAmps, {"Q1"})) q1.push_back(point.at(0));
  EXPECT_LT(span(q0), 0.05);
  EXPECT_GT(span(q1), 0.5);
  // Parked at the chip's iso bias, Q1 lets the same drive pass.
  Value parked = with(tree, "Q1.biaslst.iso_bias", chip["Q1"]["biaslst"]["iso_bias"]);
  std::vector<double> q1_parked;
  for (const auto& point : rabi_read(parked, kAmps, {"Q1"})) q1_parked.push_back(point.at(0));
  EXPECT_LT(span(q1_parked), 0.05);
  // The same drive on Q0's own channels leaves Q1 alone.
  std::vector<double> q1_alone;
  for (const auto& point : rabi_read(chip, kAmps, {"Q1"})) q1_alone.push_back(point.at(0));
  EXPECT_LT(span(q1_alone), 0.05);
}

TEST(RoadIsReal, AWaveformSentToNoInstrumentFailsNamingTheChannel) {
  const Value tree = with(demo_chip(), "Q0.channel.I", Value("AWG99.CH1"));
  try {
    rabi(tree, {0.1});
    FAIL() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_NE(e.message().find("'AWG99.CH1' belongs to no instrument of the chip"), std::string::npos) << e.message();
  }
}

TEST(RoadIsReal, ADriveBeyondFullScaleFailsNamingTheChannelAndThePeak) {
  const std::string channel = demo_chip()["Q0"]["channel"]["I"].as_text();
  for (const double amp : {2.0, 1e308}) {
    try {
      rabi(demo_chip(), {amp});
      FAIL() << "no error for " << amp;
    } catch (const base::RuntimeError& e) {
      const std::string& m = e.message();
      EXPECT_NE(m.find("instrument channel " + channel + " "), std::string::npos) << m;
      EXPECT_NE(m.find("beyond the channel's full scale (1.0)"), std::string::npos) << m;
      // The peak sample (the carrier sampled near its crest), at its time.
      const std::size_t at = m.find("): sample ");
      ASSERT_NE(at, std::string::npos) << m;
      const double peak = std::abs(std::stod(m.substr(at + 10)));
      EXPECT_GT(peak, 0.9 * amp) << m;
      EXPECT_LE(peak, amp) << m;
      EXPECT_NE(m.find(" s is beyond"), std::string::npos) << m;
    }
  }
  // Full scale itself passes.
  EXPECT_EQ(rabi(demo_chip(), {1.0}).size(), 1u);
}

TEST(RoadIsReal, DragOffsetsAreSecondsAndWholeOnesFailTheirPoint) {
  // lamb shifts beta, the DRAG scaling in seconds: the workflow template's
  // default offsets (+-0.5 s) drive the derivative quadrature far beyond
  // full scale and fail; offsets around the optimum (about -1.5e-10 s on
  // Q0) measure.
  road::install();
  const Value tree = demo_chip();
  const platform::razud::TreeContext ctx(tree);
  sim::CompiledInstruments backend;
  auto t = korvendal::templates::make_template("allxy_drag");
  const platform::razud::TaskSpec spec{"Drag", "population", 1024, false, truth()};
  base::SuppressStdout quiet;
  const auto point = [&](double lamb) {
    const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                          {"lamb", lamb}, {"N_repeat", 1}, {"pulsePair", 1}};
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{0};
    const base::Dict instruments;
    return backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  };
  for (const double lamb : {-0.5, 0.5}) {
    try {
      point(lamb);
      FAIL() << "no error for lamb " << lamb;
    } catch (const base::RuntimeError& e) {
      EXPECT_NE(e.message().find("beyond the channel's full scale"), std::string::npos) << e.message();
    }
  }
  for (const double lamb : {-2e-10, 0.0, 2e-10}) {
    const double p = point(lamb)["population"].as_array().reals().at(0);
    EXPECT_TRUE(p >= 0 && p <= 1) << lamb;
  }
}

TEST(RoadIsReal, TheDemoChipsDragOptimumLiesWhereTheToolDescriptionSays) {
  // The two pulse blocks (X X Y and Y Y X) respond oppositely to a wrong DRAG
  // coefficient; their populations cross at the optimum. On the demo chip
  // (calibrated coefficient 0) it lies at about -1.5e-10 s on Q0 and
  // between about -1.0e-10 and -2.0e-10 s on the others, inside the example
  // offsets [-3e-10, 0]: the pulse alone would need about -3.6e-10 s (one
  // over twice the anharmonicity in rad/s), and the drive, 300 kHz off each
  // qubit's frequency, moves it. A three-level model of the chip file's
  // truth (closed system, both blocks from the ground state) puts the
  // crossings at -1.49, -1.82, -1.13, -1.66, -1.31 and -1.98e-10 s (Q0 to
  // Q5). A million shots a point keep the populations' noise (1e-3) small
  // beside the 0.05-0.07 by which the blocks part across [-3e-10, 0].
  road::install();
  const Value tree = demo_chip();
  const platform::razud::TreeContext ctx(tree);
  sim::CompiledInstruments backend;
  auto t = korvendal::templates::make_template("allxy_drag");
  const platform::razud::TaskSpec spec{"Drag", "population", 1000000, false, truth()};
  const Value qubits = base::tuple({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"});
  base::SuppressStdout quiet;
  std::size_t next = 0;
  const auto point = [&](double lamb, int pair) {
    const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"lamb", lamb}, {"N_repeat", 1}, {"pulsePair", pair}};
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{next++};
    const base::Dict instruments;
    return backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index})["population"]
        .as_array()
        .reals();
  };
  const double lo = -3e-10, hi = 0;
  const auto at_lo_xxy = point(lo, 1), at_lo_yyx = point(lo, 0), at_hi_xxy = point(hi, 1), at_hi_yyx = point(hi, 0);
  const double model[] = {-1.49e-10, -1.82e-10, -1.13e-10, -1.66e-10, -1.31e-10, -1.98e-10};
  for (std::size_t q = 0; q < 6; ++q) {
    KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
    SCOPED_TRACE("Q" + std::to_string(q));
    KV_GCC12_FALSE_RESTRICT_END
    const double d_lo = at_lo_xxy.at(q) - at_lo_yyx.at(q), d_hi = at_hi_xxy.at(q) - at_hi_yyx.at(q);
    ASSERT_LT(d_lo, -0.01);
    ASSERT_GT(d_hi, 0.01);
    const double crossing = lo + (hi - lo) * d_lo / (d_lo - d_hi);
    EXPECT_NEAR(crossing, model[q], 0.2e-10);
  }
}

TEST(RoadIsReal, AVeyra2IdleQubitReadsTheSameWhereverItsReadoutLies) {
  // Where a readout lies on the 800-ns sub-trigger grid changes nothing
  // about what it records. The chip's readout LO lies 200 MHz from the
  // tone, so the carrier is real.
  road::install();
  ArchScope scope("utils.arch:veyra2");
  base::SuppressStdout quiet;
  const Value chip = demo_chip("data/demo-chip-veyra2.json");
  ASSERT_GT(std::abs(chip["M0"]["setting"]["LO"].to_real() -
                     chip["gate"]["Measure"]["Q0"]["params"]["frequency"].to_real()),
            1e8);
  std::vector<std::complex<double>> means;
  const std::vector<double> offsets{1000e-9, 1003.9e-9, 1100e-9, 1350e-9, 1600e-9, 1799e-9, 4000e-9};
  for (std::size_t i = 0; i < offsets.size(); ++i) means.push_back(idle_read(chip, offsets[i], i));
  for (std::size_t i = 1; i < means.size(); ++i) {
    EXPECT_NEAR(std::remainder(std::arg(means[i]) - std::arg(means[0]), 2 * std::numbers::pi), 0.0, 0.02)
        << "offset " << offsets[i] << ": " << means[i] << " vs " << means[0];
    EXPECT_NEAR(std::abs(means[i]) / std::abs(means[0]), 1.0, 0.01) << "offset " << offsets[i];
  }
}
TEST(RoadIsReal, QubitsReadTogetherReadAsEachAlone) {
  // One line carries both tones: each qubit's population comes out as when
  // it is read alone. Q1 (not in the group) rests at its idle bias here: left
  // at the chip's iso bias its resonator sits where the read calibrated for
  // the idle point takes it for excited.
  const Value tree = with(demo_chip(), "Q1.biaslst.iso_bias", demo_chip()["Q1"]["biaslst"]["idle_bias"]);
  const std::vector<double> amps{0.0, 0.5};
  const auto both = rabi_read(tree, amps, {"Q0", "Q1"});
  const auto q0 = rabi_read(tree, amps, {"Q0"});
  const auto q1 = rabi_read(tree, amps, {"Q1"});
  for (std::size_t i = 0; i < amps.size(); ++i) {
    EXPECT_NEAR(both[i].at(0), q0[i].at(0), 0.05) << amps[i];
    EXPECT_NEAR(both[i].at(1), q1[i].at(0), 0.05) << amps[i];
    EXPECT_LT(both[i].at(1), 0.2) << amps[i];
  }
  EXPECT_GT(both[1].at(0), 0.5);
}
