// veyra2 without a server: assembly, the simulated instruments, decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/veyra2/code.hpp"
#include "korvendal/task/utils/arch/veyra2/data.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/vuzave/signal.hpp"

namespace v2 = korvendal::arch::veyra2;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
namespace sim = platform::razud::sim;

namespace {

// Q0 read on a sub-triggered channel, Q1 on a plain one; each line plays its
// readout on a DDS channel, 150 MHz from its LO.
constexpr double kIf = 1.5e8;

// Gives sim::run_commands two qubits, each with a drive channel, a qubit model and a probe line.
// Each line's LO sits kIf below its readout tone, matching the lo_freq that read() gives its
// captures.
base::Value chip() {
  const auto qubit = [](const char* probe, const char* i, double fr) {
    return base::dict({{"probe", probe},
                       {"qubit", base::dict({{"f01", 5e9}, {"fr", fr}, {"T1", 4e-05}, {"T2", 3e-05}, {"rabi", 2.5e7},
                                             {"chi", 1e6}, {"kappa", 4e6}, {"read_noise", 0.01}, {"phase", 0.0}})},
                       {"setting", base::dict({{"LO", 5e9}})},
                                      {"channel", base::dict({{"I", i}})}});
  };
  const auto line = [](const char* dds, const char* adc, double lo) {
    return base::dict({{"adcsr", 1e9},
                       {"setting", base::dict({{"LO", lo}})},
                       {"channel", base::dict({{"DDS", dds}, {"ADC", adc}})}});
  };
  return base::dict({{"Q0", qubit("M0", "AWG1.CH1", 6e9)},
                     {"Q1", qubit("M1", "AWG1.CH2", 6.2e9)},
                     {"M0", line("DDS11.CH1", "NS_DDS2.CH1", 5.999e9 - kIf)},
                     {"M1", line("DDS11.CH2", "AD2.CH1", 6.199e9 - kIf)}});
}

// The readout is a 2-us, 0.1-amplitude square starting 1 us in, multiplied by a cosine at f.
// `extra` adds or overrides params, which is how the calibrated phi and threshold are passed in.
vz::Capture read(const char* qubit, int index, double time, const char* ad, const char* drive, double f,
                 base::Dict extra = {}) {
  const wf::Wave carrier = wf::cos(base::Value(2 * std::numbers::pi * f));
  base::Dict params{{"frequency", f}, {"duration", 2e-06},
                    {"pulse", ((0.1 * wf::square(2e-06) >> base::Value(1e-06)) * carrier).to_value()}};
  for (const auto& [k, v] : extra) params.set(k, v);
  vz::Capture c(qubit, base::tuple({"result", index}), time, "state", std::move(params));
  vz::MultADChannel h;
  h.IQ.name = ad;
  h.IQ.triggerDelay = 5e-07;
  h.DA = vz::AWGChannel{drive, -1};
  h.lo_freq = f - kIf;
  c.hardware = std::move(h);
  return c;
}

// flip_first puts a 20-ns pulse at 0.4 us on both qubits, ahead of the 1.637-us reads, for the
// excited calibration. flip_between pulses Q0 alone at 4.3 us, between its reads at 1.637 and
// 5.9691 us, so only bit 2 follows a flip.
vz::VUzavEode circuit(bool flip_first, bool flip_between, const base::Dict& q0, const base::Dict& q1) {
  vz::VUzavEode code;
  code.shots = 2000;
  code.signal = vz::Signals::iq.value();
  wf::Wave drive = wf::zero();
  if (flip_first) drive = drive + (wf::square(2e-08) >> base::Value(4e-07));
  if (flip_between) drive = drive + (wf::square(2e-08) >> base::Value(4.3e-06));
  code.waveforms.set("Q0.waveform.I", drive.to_value());
  if (flip_first) code.waveforms.set("Q1.waveform.I", (wf::square(2e-08) >> base::Value(4e-07)).to_value());
  // The second read of Q0 lies elsewhere on the 800-ns sub-trigger grid
  // than the first: the calibration of the first must serve it.
  code.measures = {read("Q0", 0, 1.637e-06, "NS_DDS2.CH1", "M0.waveform.DDS", 5.999e9, q0),
                   read("Q1", 1, 1.637e-06, "AD2.CH1", "M1.waveform.DDS", 6.199e9, q1),
                   read("Q0", 2, 5.9691e-06, "NS_DDS2.CH1", "M0.waveform.DDS", 5.999e9, q0)};
  return code;
}

// Assembles, simulates with `seed` and decodes with standard output suppressed, and each run takes
// its own seed.
vz::Result run(vz::VUzavEode code, std::uint64_t seed) {
  auto [commands, map] = v2::assembly_code(code);
  sim::RunOptions opt;
  opt.seed = seed;
  const vz::RawData raw = sim::run_commands(commands, code.shots, chip(), opt);
  base::SuppressStdout quiet;
  return v2::assembly_data(raw, map);
}

// Averages one bit's complex IQ over shots. The bits are the last axis, so bit b of shot s sits at
// s·bits + b.
std::complex<double> centre(const vz::Result& r, std::size_t bit) {
  const auto& iq = r.at("iq").as_array();
  std::complex<double> sum = 0;
  const std::size_t bits = iq.shape.back();
  for (std::size_t s = 0; s < iq.shape[0]; ++s) sum += iq.complexes()[s * bits + bit];
  return sum / static_cast<double>(iq.shape[0]);
}

}  // namespace

TEST(Veyra2RoundTrip, ReadFlipReadAgain) {
  v2::load_data();
  // Calibrate each line's two clouds, then classify with them.
  const vz::Result ground = run(circuit(false, false, {}, {}), 1);
  const vz::Result excited = run(circuit(true, false, {}, {}), 2);
  // cal[0] comes from bit 0 and serves both of Q0's reads, bit 2 included.
  base::Dict cal[2];
  for (int b = 0; b < 2; ++b) {
    const auto c0 = centre(ground, b), c1 = centre(excited, b);
    // The two clouds must lie apart, or the angle below gives no direction.
    ASSERT_GT(std::abs(c1 - c0), 0.03) << "bit " << b;
    const double phi = std::arg(c1 - c0);
    // Rotating by −phi lays the separation along the real axis, and the threshold is the
    // midpoint's real part. For example, c0 = 0 and c1 = 0.1i give phi = π/2 and a threshold of
    // 0.05.
    const double mid = ((c0 + c1) / 2.0 * std::polar(1.0, -phi)).real();
    cal[b] = {{"phi", phi}, {"threshold", mid}};
  }
  vz::VUzavEode code = circuit(false, true, cal[0], cal[1]);
  code.signal = vz::Signals::population.value();
  const vz::Result r = run(std::move(code), 3);
  const auto& p = r.at("population").as_array().reals();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], 0.0, 0.05);
  EXPECT_NEAR(p[1], 0.0, 0.05);
  // Bit 2, read after the flip, is allowed a wider margin than the two ground reads.
  EXPECT_NEAR(p[2], 1.0, 0.08);
}
