// The state a readout finds is the one the drive left when the readout
// starts, however early the digitiser's clock starts its record: a plain
// digitiser whose record starts on its clock before the readout, and a
// sub-triggered one whose record and readout drive start on its 16-ns clock
// up to 15 ns before it, both read a qubit flipped by a pulse that ends
// where the readout starts as flipped, demodulated and in raw traces.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/razud/sim/command_runner.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;

namespace {

// One qubit on one readout line read by `adc`; both LOs sit on the tones,
// so the waveforms are plain envelopes. A square pulse of full scale and
// 20 ns turns the qubit by pi (rabi 25 MHz).
base::Value chip(const char* adc) {
  return base::dict({
      {"Q0", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5e9}, {"f12", 4.75e9}, {"fr", 6e9}, {"T1", 2e-05}, {"T2", 1.5e-05},
                                               {"rabi", 2.5e7}, {"chi", 1e6}, {"kappa", 4e6}, {"read_noise", 0.01},
                                               {"phase", 0.0}})},
                         {"setting", base::dict({{"LO", 5e9}})},
                         {"waveform", base::dict({{"SR", 2e9}})},
                         {"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}})}})},
      {"M0", base::dict({{"adcsr", 1e9},
                         {"qubit", base::dict({{"latency", 5e-07}})},
                         {"setting", base::dict({{"LO", 5.999e9}, {"TRIGD", 5e-07}})},
                         {"channel", base::dict({{"I", "AWG11.CH3"}, {"Q", "AWG11.CH4"}, {"ADC", adc}})}})},
  });
}

constexpr double kPi = 2e-08;        // the pi pulse's length
constexpr double kReadout = 1e-06;   // the readout's length
constexpr double kTrigd = 5e-07;     // the line's trigger delay and latency

wf::Wave square(double amp, double width, double at) {
  return (base::Value(amp) * wf::square(width)) >> base::Value(at + width / 2);
}

// A readout of Q0 from `t0`, its record started `early` seconds before it
// (the drive of a sub-triggered line moved with it, as its compiler sends
// it), after a pi pulse of amplitude `amp` that ends at `pulse_end`,
// captured in `mode` ("alg" or "raw").
vz::CommandList point(const std::string& adc, const char* mode, double amp, double pulse_end, double t0, double early,
                      std::int64_t shots) {
  const bool sub_triggered = adc.starts_with("NS_DDS2.");
  base::Dict entry{{"Delta", 0.0}, {"phase", 0.0}, {"weight", "one()"}, {"window", base::tuple({0, 1024})},
                   {"w", nullptr}, {"t0", t0}, {"phi", nullptr}, {"threshold", nullptr}};
  const double start = t0 - early;
  vz::CommandList list{vz::WRITE{"Q0.waveform.I", square(amp, kPi, pulse_end - kPi).to_value()},
                       vz::WRITE{"M0.waveform.I", square(0.1, kReadout, sub_triggered ? start : t0).to_value()},
                       vz::WRITE{adc + ".Shot", shots}};
  if (sub_triggered) {
    // (As veyra2's compiler writes it: the record from the moved start, the
    // trigger delay asked for from the readout, one sub-trigger at 0.)
    list.push_back(vz::WRITE{adc + ".Coefficient", base::dict({{"start", 0}, {"stop", t0 + kReadout - start},
                                                               {"wList", base::list({base::Value(entry)})}})});
    list.push_back(vz::WRITE{adc + ".TriggerDelay", t0 + kTrigd});
    list.push_back(vz::WRITE{"NS_QSYNC.CH8.Shot", shots});
    list.push_back(vz::WRITE{"NS_QSYNC.CH8.SubTriggerCount", 1});
    list.push_back(vz::WRITE{"NS_QSYNC.CH8.TrigDelayList", base::list({0})});
  } else {
    list.push_back(vz::WRITE{adc + ".Coefficient", base::dict({{"start", start}, {"stop", t0 + kReadout},
                                                               {"wList", base::list({base::Value(entry)})}})});
    list.push_back(vz::WRITE{adc + ".TriggerDelay", start + kTrigd});
  }
  list.push_back(vz::WRITE{adc + ".CaptureMode", mode});
  list.push_back(vz::WRITE{adc + ".StartCapture", 7});
  list.push_back(vz::READ{adc + (std::string(mode) == "raw" ? ".TraceIQ" : ".IQ")});
  return list;
}

// Each shot's value: its demodulated column, or its raw trace's mean (the
// tones sit on the LO).
std::vector<std::complex<double>> shots_of(const vz::RawData& raw, std::int64_t shots) {
  const base::Value& pair = raw.at("READ").as_dict().begin()->second;
  const auto& i = pair.items()[0].as_array().reals();
  const auto& q = pair.items()[1].as_array().reals();
  const std::size_t per_shot = i.size() / static_cast<std::size_t>(shots);
  std::vector<std::complex<double>> out;
  for (std::size_t k = 0; k < i.size(); k += per_shot) {
    std::complex<double> sum = 0;
    for (std::size_t j = k; j < k + per_shot; ++j) sum += std::complex<double>(i[j], q[j]);
    out.push_back(sum / static_cast<double>(per_shot));
  }
  return out;
}

std::complex<double> mean(const std::vector<std::complex<double>>& v) {
  std::complex<double> sum = 0;
  for (const auto& z : v) sum += z;
  return sum / static_cast<double>(v.size());
}

}  // namespace

// The pi pulse ends where the readout starts; the record starts on the
// digitiser's clock before it (6 ns on the plain one, 13 ns on the
// sub-triggered one, whose readout drive starts there too). Every shot
// finds the qubit flipped, as a readout 96 ns later does (the pulse leaves
// it in 1 within 1% of leakage and decay); the qubit as it was 13 ns
// before the pulse's end (0.27 in 1) or 6 ns (0.79) is not what it finds.
TEST(ReadoutStart, AReadoutRightAfterAPulseFindsTheStateThePulseLeft) {
  struct Case {
    const char* adc;
    const char* mode;
    double t0;     // the readout's start
    double early;  // the record's start before it, on the digitiser's clock
  };
  // (The sub-triggered record starts at (t0 + trigger delay) taken down to
  // 16 ns: 653 ns to 640 ns.)
  const Case cases[] = {{"AD1.CH1", "alg", 1.53e-07, 6e-09},
                        {"NS_DDS2.CH1", "alg", 1.53e-07, 1.3e-08},
                        {"AD1.CH1", "raw", 1.53e-07, 6e-09},
                        {"NS_DDS2.CH1", "raw", 1.53e-07, 1.3e-08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.adc) + " " + c.mode);
    const base::Value tree = chip(c.adc);
    sim::RunOptions opt;
    opt.seed = 5;
    constexpr std::int64_t kShots = 1000;
    const auto run = [&](double amp, double pulse_end, double t0, double early) {
      return shots_of(sim::run_commands(point(c.adc, c.mode, amp, pulse_end, t0, early, kShots), kShots, tree, opt),
                      kShots);
    };
    // The two clouds, the pulse well before the readout (96 ns: six clock
    // periods, the record as early on the clock).
    const auto ground = mean(run(0.0, c.t0 - 9.6e-08, c.t0, c.early));
    const auto later = run(1.0, c.t0 - 9.6e-08, c.t0, c.early);
    const auto excited = mean(later);
    ASSERT_GT(std::abs(excited - ground), 5 * 0.01) << ground << " " << excited;
    const auto flipped = [&](const std::vector<std::complex<double>>& v) {
      double n = 0;
      for (const auto& z : v) n += std::abs(z - excited) < std::abs(z - ground);
      return n / static_cast<double>(v.size());
    };
    const double after = flipped(run(1.0, c.t0, c.t0, c.early));
    EXPECT_GE(flipped(later), 0.97);
    EXPECT_GE(after, 0.97);
    EXPECT_NEAR(after, flipped(later), 0.02);
  }
}
