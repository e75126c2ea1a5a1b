// A qubit read more than once in a shot on veyra2's sub-triggered
// digitiser: each readout leaves the qubit in the level it found, which
// then relaxes (T1 down the ladder) and follows the pulses played after it,
// so that a later readout follows from an earlier one as a projective
// readout's would; the digitiser's noise, which reads a level wrongly now
// and then, leaves the level as it was. Checked against the chip's truth:
// with the noise turned down each shot's IQ names its levels, whose
// statistics are worked out in closed form (T1, the rotation of a pulse
// from either level); with the shipped noise, the agreement of two
// readings is what those levels and the noise's Gaussian give.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "base/dotted.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/chip_model.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "support/chips.hpp"

namespace road = korvendal::arch::road;
namespace circuits = korvendal::circuits;
namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
using base::Value;
using cplx = std::complex<double>;

namespace {

using test_support::ArchScope;

// The veyra2 demo chip's truth that the checks use.
constexpr double kT1 = 2.5e-05;      // Q0.qubit.T1
constexpr double kRabi = 92592592.59259258;  // Q0.qubit.rabi
constexpr double kWidth = 2e-08;     // gate.R.Q0.params.width (a cosine pulse)
constexpr double kPhi = 1.545, kThreshold = 0.000235;  // gate.Measure.Q0.params
// A cosine pulse of amplitude a and width w turns the qubit by 2 pi rabi a w / 2.
constexpr double kPiAmp = 1 / (kRabi * kWidth);

// One step of a circuit on Q0: a pulse turning it by `turn` pi, a readout
// (bit after bit; of its own duration where one is given), a wait, or a
// flux pulse of 100 ns.
struct Op {
  enum Kind { kPulse, kRead, kWait, kFlux } kind;
  double x = 0;
};
const Op kRead{Op::kRead};
Op pulse(double turn) { return {Op::kPulse, turn}; }
Op wait(double seconds) { return {Op::kWait, seconds}; }
Op read(double duration) { return {Op::kRead, duration}; }
Op flux(double amp) { return {Op::kFlux, amp}; }

struct Shots {
  std::vector<std::vector<cplx>> shots;  // [shot][bit]
  std::vector<double> triggers;          // the sub-triggers, seconds
  std::vector<double> reads;             // each readout's time in the circuit, seconds
};

// `ops` on Q0 of the veyra2 demo chip, its first qubit's read_noise set to
// `noise`, each shot's IQ per bit; or, captured raw (`trace`), the mean of
// each readout's trace demodulated at its tone.
constexpr double kTone = 5.249e9 - 5.45e9;  // gate.Measure.Q0.params.frequency from M0.setting.LO
constexpr double kRate = 1e9;                // M0.adcsr
// The circuit of `ops` on the chip of `ctx`, after the chip's bias set-up.
Value circuit_of(const std::vector<Op>& ops, const base::Context& ctx) {
  const circuits::Names q0{"Q0"};
  circuits::Circuit c = circuits::init_bias(ctx, q0);
  int bit = 0;
  for (const Op& op : ops) {
    c.add(circuits::Instruction::name("Barrier"), q0);
    if (op.kind == Op::kRead && op.x > 0) {
      const circuits::WithClause w{{{"duration", Value(op.x)}}};
      c.add(circuits::Instruction::call("Measure", {Value(bit++)}, w), "Q0");
    } else if (op.kind == Op::kRead) {
      c.add(circuits::Instruction::of("Measure", Value(bit++)), "Q0");
    } else if (op.kind == Op::kWait) {
      c.add(circuits::Instruction::call("Delay", {Value(op.x)}), "Q0");
    } else if (op.kind == Op::kFlux) {
      const std::string wave = Value(op.x).repr() + "*square(1e-07) >> 5e-08";
      c.add(circuits::Instruction::call("fluxPulse", {Value(wave)}), "Q0");
    } else {
      const circuits::WithClause w{{{"amp", Value(op.x * kPiAmp)}}};
      c.add(circuits::Instruction::call("R", {Value(0)}, w), "Q0");
    }
  }
  return c.to_value();
}

Value veyra2_chip(double noise) {
  Value tree = test_support::chip_file("data/demo-chip-veyra2.json");
  base::dotted::set(tree.as_dict(), "Q0.qubit.read_noise", Value(noise));
  return tree;
}

Shots run(const std::vector<Op>& ops, std::int64_t shots, double noise, std::uint64_t seed, bool trace = false) {
  road::install();
  const ArchScope scope("utils.arch:veyra2");
  base::SuppressStdout quiet;
  const Value tree = veyra2_chip(noise);
  const platform::razud::TreeContext ctx(tree);
  const Value circuit = circuit_of(ops, ctx);
  std::int64_t bit = 0;
  for (const Op& op : ops) bit += op.kind == Op::kRead;
  const platform::razud::TaskSpec spec{"Reads", trace ? "trace" : "iq", shots, false,
                                       std::make_shared<const Value>(tree)};
  const Value program = road::compile_point(circuit, ctx, spec);
  Shots out;
  for (const vz::DeviceCommand& command : program.as<sim::CompiledProgram>()->commands) {
    const auto* w = std::get_if<vz::WRITE>(&command);
    if (w != nullptr && w->address == "NS_QSYNC.CH8.TrigDelayList") {
      for (const Value& t : w->value.items()) out.triggers.push_back(t.to_real());
    }
  }
  // (A bit's entry: its read address, sub-trigger, column, tone, settings and time.)
  for (const auto& [name, entry] : program.as<sim::CompiledProgram>()->data_map["cbits"].as_dict()) {
    out.reads.push_back(entry.items().at(5).to_real());
  }
  sim::RunOptions options;
  options.seed = seed;
  if (trace) {
    const auto compiled = program.as<sim::CompiledProgram>();
    const Value raw(sim::run_commands(compiled->commands, shots, sim::chip_model(tree, tree), tree, options));
    const Value& pair = raw["READ"]["NS_DDS2.CH1.TraceIQ"];
    const base::Array &i = pair.items().at(0).as_array(), &q = pair.items().at(1).as_array();
    EXPECT_EQ(i.shape.size(), 3u);
    const std::size_t windows = i.shape.at(1), samples = i.shape.at(2);
    for (std::size_t n = 0; n < i.shape.at(0); ++n) {
      std::vector<cplx> means;
      for (std::size_t w = 0; w < windows; ++w) {
        cplx sum = 0;
        for (std::size_t k = 0; k < samples; ++k) {
          const std::size_t at = (n * windows + w) * samples + k;
          sum += cplx(i.reals()[at], q.reals()[at]) * std::polar(1.0, -2 * std::numbers::pi * kTone * static_cast<double>(k) / kRate);
        }
        means.push_back(sum / static_cast<double>(samples));
      }
      out.shots.push_back(std::move(means));
    }
    return out;
  }
  sim::CompiledInstruments backend(std::move(options));
  const std::vector<std::size_t> index{0};
  const base::Dict args, instruments;
  const Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  const base::Array& a = r["iq"].as_array();
  const std::vector<cplx>& z = a.complexes();
  const std::size_t bits = static_cast<std::size_t>(bit);
  EXPECT_EQ(z.size(), static_cast<std::size_t>(shots) * bits);
  for (std::size_t s = 0; s + 1 <= z.size() / bits; ++s) out.shots.emplace_back(z.begin() + s * bits, z.begin() + (s + 1) * bits);
  return out;
}

constexpr double kQuiet = 1e-07;  // a read_noise at which the clouds lie apart by 1e5 of it

// Q0's level at each readout of each shot of a quiet run: the IQ of a
// level is one point, whose place comes from the chip's resonator. Level 0
// is where the ground state reads (`ground`), level 1 the most common other
// point, level 2 a third.
struct Levels {
  std::vector<std::vector<int>> of;  // [shot][bit]
  std::array<cplx, 3> centre{};
  std::array<bool, 3> seen{};
};

Levels levels_of(const Shots& r, cplx ground) {
  std::vector<cplx> points;
  std::vector<std::size_t> counts;
  const auto point = [&](cplx z) {
    for (std::size_t k = 0; k < points.size(); ++k) {
      if (std::abs(z - points[k]) < 1e-4) return k;
    }
    points.push_back(z);
    counts.push_back(0);
    return points.size() - 1;
  };
  for (const auto& shot : r.shots) {
    for (cplx z : shot) ++counts[point(z)];
  }
  EXPECT_LE(points.size(), 3u);
  std::array<int, 8> level{};
  level.fill(-1);
  std::size_t best = points.size();
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (std::abs(points[k] - ground) < 1e-4) {
      level[k] = 0;
    } else if (best == points.size() || counts[k] > counts[best]) {
      best = k;
    }
  }
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (level[k] < 0) level[k] = k == best ? 1 : 2;
  }
  Levels out;
  for (std::size_t k = 0; k < points.size(); ++k) {
    out.centre[static_cast<std::size_t>(level[k])] = points[k];
    out.seen[static_cast<std::size_t>(level[k])] = true;
  }
  for (const auto& shot : r.shots) {
    std::vector<int> l;
    for (cplx z : shot) l.push_back(level[point(z)]);
    out.of.push_back(std::move(l));
  }
  return out;
}

// Where the ground state reads in the circuit of `ops` (its pulses of no
// amplitude, so that its readouts lie where they lie).
cplx ground_point(std::vector<Op> ops, bool trace = false) {
  for (Op& op : ops) {
    if (op.kind == Op::kPulse) op.x = 0;
  }
  const Shots r = run(ops, 16, kQuiet, 1, trace);
  return r.shots.at(0).at(0);
}

// The readouts' time apart: the sub-triggers', each readout the same time
// into its own.
double apart(const Shots& r) { return r.triggers.at(1) - r.triggers.at(0); }

// How much later than its place in the circuit the second readout finds
// the qubit than the first: the sub-triggers lie on an 800-ns grid, and a
// later one replays the first one's readout at the same time into it.
double late(const Shots& r) { return apart(r) - (r.reads.at(1) - r.reads.at(0)); }

// k of n, and the spread of k / n.
struct Share {
  double k = 0, n = 0;
  double p() const { return n > 0 ? k / n : 0; }
  double sigma(double p0) const { return std::sqrt(std::max(p0 * (1 - p0), 1e-4) / std::max(n, 1.0)); }
};

}  // namespace

// A qubit put in 1 (by a π, or in half the shots by a π/2) and read twice,
// with a wait between or none, its readouts demodulated or captured raw:
// the second readout finds what the first left, relaxed by T1 over the time
// between them. A level never rises without a drive: 0 stays 0, 1 stays 1
// with e^(-t / T1) and falls to 0 otherwise. Drawn afresh, the second
// readout found 1 after 0 as often as after 1.
TEST(RepeatedReadout, TheLevelThatAReadoutFindsRelaxesByT1UntilTheNext) {
  struct Case {
    double turn;  // of the pulse, in pi
    double gap;
    bool trace;  // captured raw: each readout's trace (as many shots as the digitiser's memory keeps)
  };
  for (const Case c :
       {Case{1, 0.0, false}, Case{1, 4e-06, false}, Case{1, 2e-05, false}, Case{0.5, 4e-06, true}}) {
    const double gap = c.gap;
    SCOPED_TRACE(std::to_string(gap) + (c.trace ? " raw" : ""));
    const std::vector<Op> ops{pulse(c.turn), kRead, wait(gap), kRead};
    const Shots r = run(ops, c.trace ? 200 : 20000, kQuiet, 7, c.trace);
    const cplx ground = ground_point(ops, c.trace);
    const Levels l = levels_of(r, ground);
    ASSERT_TRUE(l.seen[0] && l.seen[1]);
    const double t = apart(r);
    EXPECT_GE(t, gap + 2e-06);
    Share stays, excited;
    std::size_t up = 0;
    for (const auto& s : l.of) {
      if (s[1] > s[0]) ++up;
      if (s[0] == 1) {
        stays.n += 1;
        stays.k += s[1] == 1;
      }
      excited.n += 1;
      excited.k += s[0] == 1;
    }
    EXPECT_EQ(up, 0u) << "a level rose between two readouts with no drive";
    // A π leaves nearly every shot in 1, a π/2 half.
    EXPECT_NEAR(excited.p(), c.turn == 1 ? 0.99 : 0.5, c.turn == 1 ? 0.02 : 0.15);
    const double expected = std::exp(-t / kT1);
    EXPECT_NEAR(stays.p(), expected, 5 * stays.sigma(expected)) << "apart " << t;
  }
}

// π/2, readout, π/2, readout: the first readout leaves 0 or 1, and the
// second pulse turns each as it turns a qubit in that level: from 0 as the
// first pulse turned the ground state (a share s in 1), from 1 the other
// way (1 - s in 1, from a 1 relaxed by T1 until the pulse); the second
// readout finds either relaxed by T1 over the time by which its sub-trigger
// places it later than the circuit.
// About half the shots end in 1; without the readout between, the two
// pulses make a π (nearly all). Drawn afresh, the second readout found as
// many 1s after a 0 as after a 1.
TEST(RepeatedReadout, APulseAfterAReadoutTurnsTheLevelItFound) {
  const std::vector<Op> ops{pulse(0.5), kRead, pulse(0.5), kRead};
  const Shots r = run(ops, 20000, kQuiet, 11);
  const cplx ground = ground_point(ops);
  const Levels l = levels_of(r, ground);
  Share first, after0, after1, second;
  for (const auto& s : l.of) {
    first.n += 1;
    first.k += s[0] == 1;
    second.n += 1;
    second.k += s[1] == 1;
    if (s[0] == 0) {
      after0.n += 1;
      after0.k += s[1] == 1;
    } else if (s[0] == 1) {
      after1.n += 1;
      after1.k += s[1] == 1;
    }
  }
  // (Each pulse ends where its readout starts.)
  const double s = first.p();
  EXPECT_NEAR(s, 0.5, 0.05);
  const double decay = std::exp(-late(r) / kT1);
  EXPECT_GT(late(r), 0);
  const double from0 = s * decay;
  EXPECT_NEAR(after0.p(), from0, 5 * std::hypot(after0.sigma(s), first.sigma(s)));
  const double a = std::exp(-(r.reads.at(1) - kWidth - r.reads.at(0)) / kT1);
  const double from1 = (a * (1 - s) + (1 - a) * s) * decay;
  EXPECT_NEAR(after1.p(), from1, 5 * std::hypot(after1.sigma(from1), first.sigma(s)));
  EXPECT_NEAR(second.p(), (1 - s) * from0 + s * from1, 5 * std::hypot(second.sigma(0.5), first.sigma(s)));
  // Two pulses with no readout between make a π.
  const Shots whole = run({pulse(0.5), pulse(0.5), kRead}, 4000, kQuiet, 11);
  const Levels w = levels_of(whole, ground_point({pulse(0.5), pulse(0.5), kRead}));
  Share excited;
  for (const auto& shot : w.of) {
    excited.n += 1;
    excited.k += shot[0] == 1;
  }
  EXPECT_GT(excited.p(), 0.9);
}

// With the shipped noise, two readouts after a π/2 agree as the levels they
// find and the noise's Gaussian give: a reading is 1 where the value turned
// by "phi" lies above "threshold", for a level's point of the quiet run
// plus the noise (read_noise in each of I and Q over the Measure's window).
// The noise reads a level wrongly now and then, and the level stays: the
// agreement is that of the quiet run's levels through that Gaussian. Drawn
// afresh, two readings agreed in half the shots.
TEST(RepeatedReadout, TwoReadingsAgreeAsTheirLevelsAndTheNoiseGive) {
  const std::vector<Op> ops{pulse(0.5), kRead, kRead};
  const cplx ground = ground_point(ops);
  const Shots quiet = run(ops, 20000, kQuiet, 3);
  const Levels l = levels_of(quiet, ground);
  constexpr double kNoise = 0.02;  // the chip's read_noise
  std::array<double, 3> up{};      // a level's chance to read 1
  for (std::size_t k = 0; k < 3; ++k) {
    const double x = (l.centre[k] * std::polar(1.0, -kPhi)).real();
    up[k] = l.seen[k] ? 0.5 * std::erfc((kThreshold - x) / (kNoise * std::sqrt(2.0))) : 0;
  }
  double agree = 0, ones = 0;
  for (const auto& s : l.of) {
    const double u0 = up[static_cast<std::size_t>(s[0])], u1 = up[static_cast<std::size_t>(s[1])];
    agree += u0 * u1 + (1 - u0) * (1 - u1);
    ones += u0;
  }
  agree /= static_cast<double>(l.of.size());
  ones /= static_cast<double>(l.of.size());
  EXPECT_GT(agree, 0.7);

  const Shots noisy = run(ops, 20000, kNoise, 5);
  Share same, first;
  for (const auto& shot : noisy.shots) {
    const bool a = (shot[0] * std::polar(1.0, -kPhi)).real() > kThreshold;
    const bool b = (shot[1] * std::polar(1.0, -kPhi)).real() > kThreshold;
    same.n += 1;
    same.k += a == b;
    first.n += 1;
    first.k += a;
  }
  // (The quiet run's levels are a sample too: twice the spread.)
  EXPECT_NEAR(same.p(), agree, 5 * std::sqrt(2.0) * same.sigma(agree));
  EXPECT_NEAR(first.p(), ones, 5 * std::sqrt(2.0) * first.sigma(ones));
}

namespace {

// The share of shots whose readout `bit` finds Q0 in 1.
double excited(const Shots& r, const std::vector<Op>& ops, std::size_t bit) {
  const Levels l = levels_of(r, ground_point(ops));
  Share one;
  for (const auto& s : l.of) {
    one.n += 1;
    one.k += s.at(bit) == 1;
  }
  return one.p();
}

// What compiling `ops` on the veyra2 demo chip refuses, in its words ("":
// nothing).
std::string refusal(const std::vector<Op>& ops) {
  road::install();
  const ArchScope scope("utils.arch:veyra2");
  base::SuppressStdout quiet;
  const Value tree = veyra2_chip(0.02);
  const platform::razud::TreeContext ctx(tree);
  const platform::razud::TaskSpec spec{"Reads", "iq", 100, false, std::make_shared<const Value>(tree)};
  try {
    road::compile_point(circuit_of(ops, ctx), ctx, spec);
  } catch (const base::ValueError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

// A pulse of no amplitude, a readout, a wait, a π and a readout: the second
// readout's sub-trigger lies on the 800-ns grid, at the first step that is
// not earlier than the readout's place, so that it finds the qubit after
// the π (in 1, relaxed over the time it is late), never before it. One
// nanosecond either side of a grid step (a wait of 380 ns puts the readout
// 2.4 us after the first), it is measured 1 ns late, at its place, or
// 799 ns late. Taken down to the grid as it was, a wait of 0.4 or 0.6 us
// measured the readout 20 or 220 ns before the π ended, and found 0.
TEST(RepeatedReadout, ALaterReadoutIsMeasuredWhereTheCircuitPlacesItOrLaterNeverBefore) {
  struct Case {
    double wait;
    double late;  // how late the grid measures the readout; < 0: anything below 800 ns
  };
  for (const Case c : {Case{0, -1}, Case{2e-07, -1}, Case{4e-07, -1}, Case{6e-07, -1}, Case{8e-07, -1},
                       Case{3.79e-07, 1e-09}, Case{3.8e-07, 0}, Case{3.81e-07, 7.99e-07}}) {
    SCOPED_TRACE("wait " + Value(c.wait).repr());
    const std::vector<Op> ops{pulse(0), kRead, wait(c.wait), pulse(1), kRead};
    const Shots r = run(ops, 2000, kQuiet, 13);
    const double late_by = late(r);
    EXPECT_GE(late_by, -1e-15) << "measured before its place";
    EXPECT_LT(late_by, 8e-07);
    if (c.late >= 0) {
      EXPECT_NEAR(late_by, c.late, 1e-15);
    }
    EXPECT_LT(excited(r, ops, 0), 0.05);
    // (A π leaves 0.99 of the shots in 1, which relax by at most 3% over
    // 800 ns.)
    EXPECT_GT(excited(r, ops, 1), 0.93) << "late by " << late_by;
  }
}

// A readout that the grid measures late is measured before what the
// circuit plays after it, or the circuit is refused naming the readout,
// where it is measured and what it would be measured after: a pulse of its
// qubit, drive or flux (not one of no amplitude, which plays nothing), or a
// readout of a later sub-trigger. Short readouts (0.5 us) leave room for
// that.
TEST(RepeatedReadout, ALateReadoutIsMeasuredBeforeWhatFollowsItOrRefusedNamingIt) {
  const double d = 5e-07;
  struct Case {
    std::vector<Op> ops;
    std::string refused;  // "": measured
  };
  // (The first readout at 2 us, the second 0.85 us after it, the grid's
  // next step 1.6 us after it.)
  const auto refused = [](const std::string& what) {
    return "capture of bit ('result', 1) (Q0) on AD channel 'NS_DDS2.CH1': veyra2's sub-triggers lie on an 800-ns "
           "grid, each replaying the first one's readout at the same time into it, so this readout, which the "
           "circuit places at 2.85e-06 s, 8.5e-07 s after the first sub-trigger's, is measured at 3.6e-06 s "
           "(7.5e-07 s late), after " + what + " that the circuit places after it. Place its sub-trigger's readouts "
           "a multiple of 8e-07 s after the first sub-trigger's, or what follows it at 3.6e-06 s or later";
  };
  const std::vector<Case> cases{
      {{read(d), wait(3.5e-07), read(d), pulse(1)}, refused("the pulse of ('RF', 'Q0') from 3.35e-06 s")},
      {{read(d), wait(3.5e-07), read(d), read(d)}, refused("the readout of bit ('result', 2) (Q0) at 3.35e-06 s")},
      {{read(d), wait(3.5e-07), read(d), flux(0.05)}, refused("the pulse of ('Z', 'Q0') from 3.35e-06 s")},
      {{read(d), wait(3.5e-07), read(d), pulse(0)}, ""},
      {{read(d), wait(3.5e-07), read(d), flux(0)}, ""},
      {{read(d), read(d), pulse(1), read(d)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    EXPECT_EQ(refusal(c.ops), c.refused);
  }
  // The second readout, 300 ns late, finds the qubit before the π that
  // follows it; the third after it.
  const std::vector<Op> ops{read(d), read(d), pulse(1), read(d)};
  const Shots r = run(ops, 2000, kQuiet, 17);
  EXPECT_NEAR(late(r), 3e-07, 1e-15);
  EXPECT_LT(excited(r, ops, 1), 0.05);
  EXPECT_GT(excited(r, ops, 2), 0.93);
}
