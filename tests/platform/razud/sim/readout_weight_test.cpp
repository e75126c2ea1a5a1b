// A column demodulated with a waveform for its weight keeps sqrt(sum w^2) / n
// of a sample's noise over its n samples, whether the weight is sampled
// afresh or found again (a sweep's next point reads the weight it sampled
// at the one before), and a point read again gives the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/razud/sim/command_runner.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;

namespace {

constexpr double kReadNoise = 0.01;

// One qubit on one readout line, read by AD1.CH1 at 1 GS/s.
base::Value chip() {
  return base::dict({
      {"Q0", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5e9}, {"f12", 4.75e9}, {"fr", 6e9}, {"T1", 2e-05}, {"T2", 1.5e-05},
                                               {"rabi", 2.5e7}, {"chi", 1e6}, {"kappa", 4e6}, {"read_noise", kReadNoise},
                                               {"phase", 0.0}})},
                         {"setting", base::dict({{"LO", 5e9}})},
                         {"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}})}})},
      {"M0", base::dict({{"adcsr", 1e9},
                         {"qubit", base::dict({{"latency", 5e-07}})},
                         {"setting", base::dict({{"LO", 5.999e9}, {"TRIGD", 5e-07}})},
                         {"channel", base::dict({{"I", "AWG11.CH3"}, {"Q", "AWG11.CH4"}, {"ADC", "AD1.CH1"}})}})},
  });
}

// A readout of 1 us demodulated over its first `samples` samples with the
// waveform `weight`.
vz::CommandList point(const std::string& weight, std::int64_t samples, std::int64_t shots) {
  const base::Dict entry{{"Delta", 0.0},   {"phase", 0.0},       {"weight", weight}, {"window", base::tuple({0, samples})},
                         {"w", nullptr},   {"t0", 1e-07},        {"phi", nullptr},   {"threshold", nullptr}};
  const wf::Wave readout = (base::Value(0.1) * wf::square(1e-06)) >> base::Value(6e-07);
  return {vz::WRITE{"M0.waveform.I", readout.to_value()},
          vz::WRITE{"AD1.CH1.Shot", shots},
          vz::WRITE{"AD1.CH1.Coefficient",
                    base::dict({{"start", 1e-07}, {"stop", 1.1e-06}, {"wList", base::list({base::Value(entry)})}})},
          vz::WRITE{"AD1.CH1.TriggerDelay", 6e-07},
          vz::WRITE{"AD1.CH1.CaptureMode", "alg"},
          vz::WRITE{"AD1.CH1.StartCapture", 3},
          vz::READ{"AD1.CH1.IQ"}};
}

std::vector<std::complex<double>> column(const vz::RawData& raw) {
  const base::Value& pair = raw.at("READ").as_dict().at("AD1.CH1.IQ");
  const auto& i = pair.items()[0].as_array().reals();
  const auto& q = pair.items()[1].as_array().reals();
  std::vector<std::complex<double>> out;
  for (std::size_t k = 0; k < i.size(); ++k) out.emplace_back(i[k], q[k]);
  return out;
}

// The root of the mean of both parts' variances.
double spread(const std::vector<std::complex<double>>& v) {
  std::complex<double> mean = 0;
  for (const auto& z : v) mean += z / static_cast<double>(v.size());
  double sum = 0;
  for (const auto& z : v) sum += std::norm(z - mean);
  return std::sqrt(sum / (2.0 * static_cast<double>(v.size() - 1)));
}

}  // namespace

// Weights of 1, 0.5 and 0 over the window (a square of 10 us around the
// record); one() for comparison.
TEST(ReadoutWeight, AWaveformWeightKeepsItsShareOfTheNoiseSampledOrFoundAgain) {
  const struct {
    const char* weight;
    double value;  // the weight's value over the window
  } cases[] = {{"one()", 1.0}, {"square(1e-05)", 1.0}, {"0.5*square(1e-05)", 0.5}, {"0*square(1e-05)", 0.0}};
  constexpr std::int64_t kShots = 20000;
  const double per_sample = kReadNoise * std::sqrt(1024.0);
  for (const std::int64_t samples : {1000, 400}) {
    for (const auto& c : cases) {
      const double expected = per_sample * c.value / std::sqrt(static_cast<double>(samples));
      SCOPED_TRACE(std::string(c.weight) + " over " + std::to_string(samples) + " samples: expected " +
                   std::to_string(expected));
      sim::RunOptions opt;
      opt.seed = 9;
      const auto first = column(sim::run_commands(point(c.weight, samples, kShots), kShots, chip(), opt));
      const auto again = column(sim::run_commands(point(c.weight, samples, kShots), kShots, chip(), opt));
      EXPECT_EQ(first, again);
      EXPECT_NEAR(spread(first), expected, 0.03 * expected + 1e-12);
    }
  }
}
