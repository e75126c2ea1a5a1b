// The qubit integrator against closed forms: free precession and Rabi
// oscillation at any bias the flux curve allows, weak and vanishing drives,
// and decay; steady tones taken at once against stepping through them; and
// a cancel that stops a long pulse.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <complex>
#include <numbers>
#include <string>
#include <thread>

#include <Eigen/Dense>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/razud/sim/dynamics.hpp"

namespace sim = platform::razud::sim;
namespace wf = platform::waveforms;
using cplx = std::complex<double>;

namespace {

constexpr double kPi = std::numbers::pi;
const std::vector<double> kBiases{0.0, 0.1, 0.2, 0.3, 0.45, 0.5, 0.8};

// A qubit without decay whose flux curve peaks at 5 GHz at bias 0 (period
// 1), driven at 2 GS/s; `f12` below f01 by `anharmonicity`.
sim::QubitModel qubit(double anharmonicity = 2.5e8, double t1 = 0, double t2 = 0) {
  sim::QubitModel m;
  m.truth.f01 = m.truth.f01_max = 5e9;
  m.truth.idle_bias = m.truth.sweet = 0;
  m.truth.period = 1;
  m.truth.rabi = 5e7;
  m.truth.t1 = t1;
  m.truth.t2 = t2;
  m.f12 = m.truth.f01 - anharmonicity;
  m.frame = m.truth.f01;
  m.sr = 2e9;
  return m;
}

// A constant Z bias over [0, end].
wf::Wave bias(double b, double end) { return (base::Value(b) * wf::square(end)) >> base::Value(end / 2); }

// A tone of amplitude `amp` at `freq` from the LO over [start, start + width]
// (I and Q of z = amp e^{i 2 pi freq t}).
sim::Drive tone(double amp, double freq, double start, double width) {
  const wf::Wave env = (base::Value(amp) * wf::square(width)) >> base::Value(start + width / 2);
  return {{env * wf::cos(base::Value(2 * kPi * freq))}, {env * wf::sin(base::Value(2 * kPi * freq))}, {}};
}

// exp(-i H t) of a Hermitian matrix, from its eigenvectors.
Eigen::Matrix3cd expm(const Eigen::Matrix3cd& h, double t) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3cd> es(h);
  Eigen::Vector3cd phases;
  for (int k = 0; k < 3; ++k) phases(k) = std::polar(1.0, -es.eigenvalues()(k) * t);
  return es.eigenvectors() * phases.asDiagonal() * es.eigenvectors().adjoint();
}

// The LO-frame Hamiltonian of a constant drive coupling a on 0-1 (sqrt2 a
// on 1-2), the qubit detuned by `detuning` from the frame (rad/s).
Eigen::Matrix3cd hamiltonian(cplx a, double detuning, double alpha) {
  Eigen::Matrix3cd h = Eigen::Matrix3cd::Zero();
  h(1, 1) = detuning;
  h(2, 2) = 2 * detuning + alpha;
  h(1, 0) = a;
  h(0, 1) = std::conj(a);
  h(2, 1) = std::sqrt(2.0) * a;
  h(1, 2) = std::conj(h(2, 1));
  return h;
}

}  // namespace

TEST(Dynamics, FreePrecessionAtAnyDetuning) {
  // Two square pulses on the LO with a gap, the qubit held at each bias
  // (f01 from 5 GHz down to 0 at bias 0.5): the populations are those of
  // the exact propagators (pulse, free precession, pulse) in the LO frame.
  const sim::QubitModel m = qubit();
  const double alpha = 2 * kPi * (m.f12 - m.truth.f01);
  for (double b : kBiases) {
    for (double lo : {m.truth.f01_at(b), m.truth.f01_at(b) - 3e6, m.truth.f01_at(b) + 4.1e8}) {
      sim::QubitModel q = m;
      q.lo = lo;
      const double amp = 0.25, width = 1e-08, gap = 3.73e-07;
      sim::Drive drive = tone(amp, 0, 0, width);
      const sim::Drive second = tone(amp, 0, width + gap, width);
      drive.i.push_back(second.i[0]);
      drive.q.push_back(second.q[0]);
      const double end = 2 * width + gap + 1e-08;
      drive.z = {bias(b, end)};
      const std::vector<double> times{width, width + gap, end};
      const auto pops = sim::evolve(q, drive, times);

      const double detuning = 2 * kPi * (q.truth.f01_at(b) - lo);
      const Eigen::Matrix3cd pulse = expm(hamiltonian(kPi * m.truth.rabi * amp, detuning, alpha), width);
      const Eigen::Matrix3cd free = expm(hamiltonian(0, detuning, alpha), gap);
      const Eigen::Vector3cd after1 = pulse.col(0), after2 = pulse * free * after1;
      for (int level = 0; level < 3; ++level) {
        EXPECT_NEAR(pops[0][level], std::norm(after1(level)), 1e-9) << "bias " << b << " lo " << lo;
        EXPECT_NEAR(pops[1][level], std::norm(after1(level)), 1e-9) << "bias " << b << " lo " << lo;
        EXPECT_NEAR(pops[2][level], std::norm(after2(level)), 1e-9) << "bias " << b << " lo " << lo;
      }
    }
  }
}

TEST(Dynamics, RabiOscillationOfAToneAtAnyBias) {
  // A steady tone 150 MHz below the LO, resonant with f01(b) or 2 MHz off
  // it: in the tone's frame the Hamiltonian is constant, so the populations
  // at every time are those of one exact propagator, three levels included.
  const sim::QubitModel m = qubit();
  const double alpha = 2 * kPi * (m.f12 - m.truth.f01);
  for (double b : kBiases) {
    for (double off : {0.0, 2e6}) {
      sim::QubitModel q = m;
      const double f = q.truth.f01_at(b) + off;
      q.lo = f + 1.5e8;
      const double amp = 0.3, width = 2e-07;
      sim::Drive drive = tone(amp, -1.5e8, 0, width);
      drive.z = {bias(b, width)};
      std::vector<double> times;
      for (int k = 1; k <= 20; ++k) times.push_back(width * k / 20);
      const auto pops = sim::evolve(q, drive, times);
      const Eigen::Matrix3cd h = hamiltonian(kPi * m.truth.rabi * amp, -2 * kPi * off, alpha);
      for (std::size_t k = 0; k < times.size(); ++k) {
        const Eigen::Vector3cd psi = expm(h, times[k]).col(0);
        for (int level = 0; level < 3; ++level) {
          EXPECT_NEAR(pops[k][level], std::norm(psi(level)), 1e-9) << "bias " << b << " off " << off << " t " << times[k];
        }
      }
    }
  }
}

TEST(Dynamics, ALongToneIsIntegratedAlikeAcrossItsBlocks) {
  // A tone on a biased qubit, off resonance: 50 us (100,000 steps, sampled
  // in blocks, the later ones leapt over), and 1 s (2e9 steps, which
  // stepping through would take minutes; its late samples' phases carry
  // rounding). The populations at times inside and at the ends of blocks
  // are those of the exact propagator, and the second takes about what the
  // first does.
  const sim::QubitModel m = qubit();
  const double alpha = 2 * kPi * (m.f12 - m.truth.f01);
  const struct {
    double off, amp, width;
    std::vector<double> times;
    double tolerance;
  } cases[] = {
      {1e6, 0.02, 5e-05, {1.6384e-05, 1.7e-05, 3.2768e-05, 4.9152e-05, 5e-05}, 1e-7},
      {2e6, 0.01, 1.0, {1.0}, 1e-6},
  };
  for (const auto& c : cases) {
    sim::QubitModel q = m;
    const double b = 0.1;
    q.lo = q.truth.f01_at(b) + c.off + 1.5e8;
    sim::Drive drive = tone(c.amp, -1.5e8, 0, c.width);
    drive.z = {bias(b, c.width)};
    const auto began = std::chrono::steady_clock::now();
    const auto pops = sim::evolve(q, drive, c.times);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 20.0) << c.width;
    const Eigen::Matrix3cd h = hamiltonian(kPi * m.truth.rabi * c.amp, -2 * kPi * c.off, alpha);
    for (std::size_t k = 0; k < c.times.size(); ++k) {
      const Eigen::Vector3cd psi = expm(h, c.times[k]).col(0);
      for (int level = 0; level < 3; ++level) {
        EXPECT_NEAR(pops[k][level], std::norm(psi(level)), c.tolerance) << c.width << ", t " << c.times[k];
      }
    }
  }
}

TEST(Dynamics, AToneHeldOnCostsTheSameWhateverItsLength) {
  // A tone held on as the compiler plays a drive: I and Q each a DRAG pulse
  // (without edges here) with its own phase, so that a sample's I and Q
  // each carry the rounding of their own carrier phase, which parts them
  // the more the later the sample: its strength |I + iQ| wavers by as much.
  // From 10 ms to 0.1 s, near the LO and far from it, the tone is stepped
  // through for a few blocks and taken at once after that: the steps taken
  // one by one stay those of a few blocks whatever its length (stepping
  // through 10 ms is 2e7 steps, some seconds), and the populations at its
  // end are those of one exact propagator in the frame of the tone that its
  // samples carry (a tone 4.67 GHz below the LO, beyond the band of 2 GS/s,
  // reaches the qubit as their alias, 670 MHz below).
  const sim::QubitModel m = qubit();
  const double alpha = 2 * kPi * (m.f12 - m.truth.f01);
  const struct {
    double freq, alias, width;
  } cases[] = {
      {-1.5e8, -1.5e8, 0.1},
      {-9e8, -9e8, 0.03},
      {-4.67e9, -6.7e8, 0.01},
  };
  for (const auto& c : cases) {
    sim::QubitModel q = m;
    const double amp = 0.01, off = 1e6;
    q.lo = q.truth.f01 + off - c.alias;
    const auto drag = [&](double phase) {
      return base::Value(amp) * wf::drag(base::Value(c.freq), base::Value(0), base::Value(c.width), base::Value(0),
                                         base::Value(), base::Value(phase), base::Value(0.0));
    };
    const sim::Drive drive{{drag(0.0)}, {drag(-kPi / 2)}, {}};
    const std::uint64_t before = sim::steps_taken();
    const auto pops = sim::evolve(q, drive, std::vector<double>{c.width});
    EXPECT_LE(sim::steps_taken() - before, std::uint64_t{4} << 15) << c.freq << " Hz, " << c.width << " s";
    const Eigen::Vector3cd psi = expm(hamiltonian(kPi * m.truth.rabi * amp, -2 * kPi * off, alpha), c.width).col(0);
    for (int level = 0; level < 3; ++level) {
      EXPECT_NEAR(pops[0][level], std::norm(psi(level)), 1e-6) << c.freq << " Hz, " << c.width << " s";
    }
  }
}

TEST(Dynamics, WeakAndVanishingDrivesAtAnyBias) {
  // A Gaussian pulse 150 MHz below the LO, resonant with f01(b): at
  // amplitude 1e-12 the qubit stays in 0; at a weak amplitude it is
  // excited as at bias 0 and as first-order theory says, |pi rabi A int g|^2.
  const sim::QubitModel m = qubit();
  const double width = 4e-08, sigma = width / 4;
  const auto excited = [&](double b, double amp) {
    sim::QubitModel q = m;
    q.lo = q.truth.f01_at(b) + 1.5e8;
    const wf::Wave env = (base::Value(amp) * wf::gaussian(base::Value(width))) >> base::Value(width / 2 + 1e-08);
    sim::Drive drive{{env * wf::cos(base::Value(-2 * kPi * 1.5e8))}, {env * wf::sin(base::Value(-2 * kPi * 1.5e8))},
                     {bias(b, 2 * width)}};
    const std::vector<double> times{2 * width};
    return sim::evolve(q, drive, times)[0];
  };
  // The area of the library's Gaussian of this width, sampled finely.
  const wf::Wave g = wf::gaussian(base::Value(width)) >> base::Value(width / 2);
  double area = 0;
  for (int k = 0; k < 100000; ++k) area += g(width * (k + 0.5) / 100000) * width / 100000;
  ASSERT_GT(area, 0.5 * sigma);
  const double weak = 1e-3;
  const double theory = std::pow(kPi * m.truth.rabi * weak * area, 2);
  const double at_zero = excited(0, weak)[1];
  EXPECT_NEAR(at_zero, theory, 0.01 * theory);
  for (double b : kBiases) {
    EXPECT_NEAR(excited(b, 1e-12)[0], 1.0, 1e-6) << "bias " << b;
    EXPECT_NEAR(excited(b, weak)[1], at_zero, 0.01 * at_zero) << "bias " << b;
  }
  // Drives whose samples' products leave the doubles (the square of 1e-80 is
  // 1e-160, of its product 1e-320) leave the qubit in 0 all the same, with
  // every population a number.
  for (double amp : {1e-78, 1e-80, 1e-160, 1e-300, 1e-320}) {
    const auto p = excited(0.1, amp);
    EXPECT_NEAR(p[0], 1.0, 1e-12) << amp;
    EXPECT_NEAR(p[1], 0.0, 1e-12) << amp;
    EXPECT_NEAR(p[2], 0.0, 1e-12) << amp;
  }
}

TEST(Dynamics, DecayAndDephasingFollowTheirRates) {
  // After a pi pulse the excited levels decay down the ladder at 1 / T1
  // per level of height; on a
  // qubit without T1, two resonant pi/2 pulses of one tone leave P1 = (1 +
  // exp(-gap / T2)) / 2 at any bias.
  {
    sim::QubitModel q = qubit(2.5e8, 2e-05, 0);
    q.lo = q.truth.f01;
    const double amp = 0.5, width = 1 / (2 * q.truth.rabi * amp);  // pi: 2 pi rabi A T = pi
    const sim::Drive drive = tone(amp, 0, 0, width);
    const std::vector<double> times{width, width + 1e-05, width + 3e-05};
    const auto pops = sim::evolve(q, drive, times);
    EXPECT_GT(pops[0][1], 0.95);
    // Level 2 (the pulse leaks a little) decays through level 1.
    for (std::size_t k : {1, 2}) {
      const double e1 = std::exp(-(times[k] - width) / 2e-05), e2 = e1 * e1;
      EXPECT_NEAR(pops[k][2], pops[0][2] * e2, 1e-12);
      EXPECT_NEAR(pops[k][1], pops[0][1] * e1 + 2 * pops[0][2] * (e1 - e2), 1e-12);
    }
  }
  for (double b : {0.0, 0.3}) {
    sim::QubitModel q = qubit(5e10, 0, 4e-06);  // a two-level qubit
    q.lo = q.truth.f01_at(b) + 1e6;
    const double amp = 0.5, width = 1 / (4 * q.truth.rabi * amp);  // pi/2
    const std::vector<double> gaps{1e-06, 2.3e-06, 5e-06};
    for (double gap : gaps) {
      sim::Drive drive = tone(amp, -1e6, 0, width);
      const sim::Drive second = tone(amp, -1e6, width + gap, width);
      drive.i.push_back(second.i[0]);
      drive.q.push_back(second.q[0]);
      drive.z = {bias(b, 2 * width + gap)};
      const std::vector<double> times{2 * width + gap};
      const double p1 = sim::evolve(q, drive, times)[0][1];
      // The contrast lost is the dephasing's over the gap (and, to 1e-3,
      // over the short pulses).
      EXPECT_NEAR(p1, (1 + std::exp(-gap / 4e-06)) / 2, 2e-3) << "bias " << b << " gap " << gap;
    }
  }
}

// The populations to the bit, as an earlier build computed them: shaped
// pulses on a detuned carrier with a Z bias, decay and dephasing, a tone off
// the drive's frame, and a strong pulse. Work that only makes the integrator
// cheaper keeps every bit; a change of the physics changes the digest on
// purpose (then take the new one from KV_PRINT_DIGESTS=1 and say why).
TEST(Dynamics, PopulationsKeepTheirBits) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&](double x) {
    std::uint64_t w = std::bit_cast<std::uint64_t>(x);
    for (int k = 0; k < 8; ++k, w >>= 8) {
      h ^= w & 0xFF;
      h *= 0x100000001b3ULL;
    }
  };
  const auto run = [&](const sim::QubitModel& q, const sim::Drive& drive, const std::vector<double>& times) {
    for (const auto& p : sim::evolve(q, drive, times)) {
      for (double x : p) add(x);
    }
  };
  const std::vector<double> times{0.0, 1e-08, 3.3e-08, 6e-08, 1.2e-07, 5e-07};
  sim::QubitModel q = qubit(2.2e8, 2e-05, 1.5e-05);
  q.truth.period = 0.8;
  q.truth.idle_bias = 0.05;
  for (const double amp : {0.01, 0.3, 0.9}) {
    const wf::Wave env = (base::Value(amp) * wf::coshPulse(base::Value(3e-08), base::Value(0.0), base::Value(2.0))) >>
                         base::Value(2e-08);
    const auto [i, iq] = wf::iq_relative(env * wf::cos(base::Value(2 * kPi * 5.0123e9), base::Value(0.4)), 5.1e9);
    run(q, {{i}, {iq}, {}}, times);
    run(q, {{i}, {iq}, {bias(0.03, 8e-08)}}, times);
  }
  run(q, tone(0.2, 3e6, 1e-08, 7e-08), times);
  run(qubit(), tone(1.0, 0.0, 0.0, 4.5e-08), times);
  if (std::getenv("KV_PRINT_DIGESTS")) {
    std::fprintf(stderr, "populations: 0x%016llxULL\n", static_cast<unsigned long long>(h));
  }
  EXPECT_EQ(h, 0x75a4ba1ca8a70ad3ULL);
}

namespace {

// The tone of `tone` cut into adjacent pieces of `piece` seconds: the same
// samples, but a breakpoint every piece, so that no stretch is long enough
// to be leapt over and every step is stepped through.
sim::Drive in_pieces(double amp, double freq, double start, double width, double piece) {
  wf::Wave i = wf::stack(), q = wf::stack();
  for (double from = start; from < start + width - piece / 2; from += piece) {
    const sim::Drive part = tone(amp, freq, from, std::min(piece, start + width - from));
    i = i + part.i[0];
    q = q + part.q[0];
  }
  return {{i}, {q}, {}};
}

}  // namespace

TEST(Dynamics, ASteadyToneIsLeaptOverAsItIsSteppedThrough) {
  // A 400-us tone as one pulse (taken at once past its first block) and as
  // 1-us pieces (stepped through sample by sample): the populations inside
  // it, at its end and after a short pulse that follows a gap (which sees
  // the phase the long tone left) agree. (Stepping takes the tone's
  // frequency from each step's two samples, whose phases carry rounding:
  // off resonance its populations stray from the exact ones by up to 1e-6
  // over 400 us, the leap's by 5e-8; a wrong frame or phase would part
  // them by far more.)
  struct Case {
    const char* what;
    double amp, off, bias, t1, t2, anharmonicity;
  };
  const Case cases[] = {
      {"resonant, with decay and dephasing", 0.02, 0.0, 0.1, 2e-04, 1.5e-04, 2.5e8},
      {"3 MHz off, no decay", 0.05, 3e6, 0.0, 0, 0, 2.5e8},
      {"strong, near the 1-2 line", 0.8, -2.4e8, 0.2, 5e-04, 3e-04, 2.5e8},
      {"silent (amplitude 0)", 0.0, 0.0, 0.1, 2e-04, 1.5e-04, 2.5e8},
  };
  const double width = 4e-04, gap = 3e-07, kick = 2e-08;
  for (const Case& c : cases) {
    sim::QubitModel q = qubit(c.anharmonicity, c.t1, c.t2);
    q.lo = q.truth.f01_at(c.bias) + c.off + 1.5e8;
    const double end = width + gap + kick;
    const std::vector<double> times{1.234e-04, 2.5e-04, width, width + gap, end};
    const auto with_kick = [&](sim::Drive d) {
      const sim::Drive second = tone(0.3, -1.4e8, width + gap, kick);  // another frequency: the phases matter
      d.i.push_back(second.i[0]);
      d.q.push_back(second.q[0]);
      d.z = {bias(c.bias, end)};
      return d;
    };
    const auto whole = sim::evolve(q, with_kick(tone(c.amp, -1.5e8, 0, width)), times);
    const auto stepped = sim::evolve(q, with_kick(in_pieces(c.amp, -1.5e8, 0, width, 1e-06)), times);
    for (std::size_t k = 0; k < times.size(); ++k) {
      for (int level = 0; level < 3; ++level) {
        EXPECT_NEAR(whole[k][level], stepped[k][level], 2e-6) << c.what << ", t " << times[k] << ", level " << level;
      }
    }
  }
}

TEST(Dynamics, ACancelStopsALongShapedPulseBetweenBlocks) {
  // A 0.1-s cosine pulse (its envelope changes at every sample, so it is
  // stepped through: minutes) on a thread whose current token is cancelled
  // 0.2 s in: evolve throws CancelledError with the reason within moments.
  const sim::QubitModel m = qubit();
  sim::QubitModel q = m;
  q.lo = q.truth.f01 + 1.5e8;
  const wf::Wave env = (base::Value(0.5) * wf::cosPulse(base::Value(0.1))) >> base::Value(0.05);
  const sim::Drive drive{{env * wf::cos(base::Value(-2 * kPi * 1.5e8))}, {env * wf::sin(base::Value(-2 * kPi * 1.5e8))},
                         {}};
  base::CancelSource source;
  std::string error;
  std::chrono::steady_clock::time_point ended;
  std::thread worker([&] {
    const base::CancelScope scope(source.token());
    try {
      sim::evolve(q, drive, std::vector<double>{0.1});
      error = "no error";
    } catch (const base::CancelledError& e) {
      error = e.what();
    }
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto cancelled = std::chrono::steady_clock::now();
  source.cancel("the client gave up");
  worker.join();
  EXPECT_EQ(error, "the client gave up");
  EXPECT_LT(std::chrono::duration<double>(ended - cancelled).count(), 10.0);
}

// A qubit that a readout left in a level relaxes from there down the
// ladder, and a pulse after it turns that level: from 0 as it turns the
// ground state with nothing before it, from 1 the other way, whether the
// pulses are waveforms of their own or one waveform whose support spans
// both (and so the readout's time).
TEST(Dynamics, AQubitLeftInALevelRelaxesAndIsTurnedFromThere) {
  {
    // (A pi pulse before the readout is over: it moves nothing after it.)
    sim::QubitModel q = qubit(2.5e8, 2e-05, 1e-05);
    q.lo = q.truth.f01;
    const sim::Drive before = tone(0.5, 0, 0, 1 / (2 * q.truth.rabi * 0.5));
    const std::vector<double> times{3e-06, 1e-05, 4e-05};
    for (int level : {0, 1, 2}) {
      const auto pops = sim::evolve_from(q, before, 2e-06, level, times);
      for (std::size_t k = 0; k < times.size(); ++k) {
        const double e1 = std::exp(-(times[k] - 2e-06) / 2e-05), e2 = e1 * e1;
        const double p2 = level == 2 ? e2 : 0, p1 = level == 1 ? e1 : level == 2 ? 2 * (e1 - e2) : 0;
        EXPECT_NEAR(pops[k][2], p2, 1e-12) << level << " " << times[k];
        EXPECT_NEAR(pops[k][1], p1, 1e-12) << level << " " << times[k];
      }
    }
  }
  sim::QubitModel q = qubit(5e10, 0, 0);  // a two-level qubit without decay
  q.lo = q.truth.f01 + 3e5;
  const double amp = 0.3, width = 1 / (4 * q.truth.rabi * amp) * 0.8;  // a little short of pi/2
  const double second_at = 2.4e-06, read_at = 1e-06, end = second_at + 2 * width;
  const sim::Drive first = tone(amp, -3e5, 0, width), second = tone(amp, -3e5, second_at, width);
  const double alone = sim::evolve(q, second, std::vector<double>{end})[0][1];
  EXPECT_GT(alone, 0.2);
  EXPECT_LT(alone, 0.45);
  sim::Drive apart = first, joined;
  apart.i.push_back(second.i[0]);
  apart.q.push_back(second.q[0]);
  joined.i = {first.i[0] + second.i[0]};
  joined.q = {first.q[0] + second.q[0]};
  for (const sim::Drive* drive : {&apart, &joined}) {
    const std::vector<double> at{end};
    EXPECT_NEAR(sim::evolve_from(q, *drive, read_at, 0, at)[0][1], alone, 1e-9);
    EXPECT_NEAR(sim::evolve_from(q, *drive, read_at, 1, at)[0][1], 1 - alone, 1e-6);  // (its leak to 2)
  }
}
