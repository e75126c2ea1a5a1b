// The transforms and corrections against numpy and scipy: real FFTs,
// Savitzky-Golay smoothing, exp_func, expfit_caliZ (padding at 2e9 and 1e5
// samples/s) and multfit_caliZ, on prime and even lengths; constants pass
// unchanged; the error table.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/errors.hpp"
#include "korvendal/task/utils/sample_waveform/fft.hpp"
#include "korvendal/task/utils/sample_waveform/sample_waveform.hpp"
#include "korvendal/task/utils/sample_waveform/savgol.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

namespace sw = korvendal::sample_waveform;
using base::Value;
using nlohmann::json;

namespace {

// Gaussian samples from a fixed seed, so our code and the numpy script get the same input on each
// run.
std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> x(n);
  for (double& v : x) v = g(rng);
  return x;
}

// A pulse: a flat top with a little noise.
std::vector<double> pulse(std::size_t n, unsigned seed) {
  auto x = noise(n, seed);
  // The flat top covers the samples strictly between n/4 and 3n/4, e.g. 251 to 749 for n = 1000,
  // and the noise is scaled to 0.01.
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.01 * x[i] + (i > n / 4 && i < 3 * n / 4 ? 0.5 : 0.0);
  return x;
}

// Checks each sample within an absolute tolerance; a size mismatch stops the check first.
void expect_close(const std::vector<double>& ours, const json& theirs, double tol) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i].get<double>(), tol) << i;
}

// The expfit entries are (amplitude, time) pairs. Each multfit entry holds four values: the smooth
// point count, a cut time, a list, and exponential pairs.
Value distortion() {
  return base::dict(
      {{"expfit", base::list({base::list({0.05, 2e-8, -0.02, 5e-9}), base::list({0.01, 1e-7})})},
       {"multfit", base::list({base::list({3, 2.5e-8, base::list({0.5, 0.01}), base::list({0.02, 3e-8})}),
                               base::list({5, 4e-8, base::list({-1e3, 0.2, 0.0}), base::list({0.01, 1e-8})})})}});
}

}  // namespace

// 101 is prime and 128 is a power of two.
TEST(Fft, AgreesWithNumpyOnPrimeAndEvenLengths) {
  for (std::size_t n : {101u, 128u}) {
    const auto x = noise(n, static_cast<unsigned>(n));
    const auto ans = test_support::numpy::run(
        "x = np.array(req['x'])\n"
        "X = np.fft.rfft(x)\n"
        "ans = {'X': X, 'back': list(np.fft.irfft(X * np.exp(0.3j * np.arange(len(X))), len(x)))}",
        {{"x", x}});
    const auto spectrum = sw::rfft(x);
    const base::Array want = test_support::numpy::decode_array(ans["X"]);
    ASSERT_EQ(spectrum.size(), want.size());
    // The size check guards the bin loop: rfft of n samples gives n/2 + 1 bins, so 51 for 101 and
    // 65 for 128.
    for (std::size_t k = 0; k < spectrum.size(); ++k) EXPECT_LT(std::abs(spectrum[k] - want.complexes()[k]), 1e-12);
    auto turned = spectrum;
    // The same phase turn of 0.3 k radians as the numpy script.
    for (std::size_t k = 0; k < turned.size(); ++k) turned[k] *= std::polar(1.0, 0.3 * static_cast<double>(k));
    // The length is passed because the bin count alone cannot tell odd from even, since 51 bins
    // fit both 100 and 101 samples.
    expect_close(sw::irfft(turned, n), ans["back"], 1e-14);
  }
}

TEST(Savgol, AgreesWithScipyInterpMode) {
  // The reference uses a window of 21 and order 5, so savgol_filter's defaults must match. The
  // length 21 is exactly one window.
  for (std::size_t n : {21u, 101u, 128u}) {
    const auto x = noise(n, 3);
    const auto ans = test_support::numpy::run(
        "from scipy.signal import savgol_filter\n"
        "ans = list(savgol_filter(np.array(req['x']), 21, 5, mode='interp'))",
        {{"x", x}});
    // scipy fits on unscaled positions (powers up to 10^5), good to about 1e-11.
    expect_close(sw::savgol_filter(x), ans, 1e-11);
  }
  test_support::expect_error<base::ValueError>([] { sw::savgol_filter(std::vector<double>(20, 1.0)); },
                                               "savgol_filter: 20 samples are fewer than the window of 21");
}

TEST(ExpFunc, Values) {
  const std::vector<double> t{-1e-9, 0, 1e-6};
  const std::vector<double> one{0.1, 1e-6};
  const auto y = sw::exp_func(t, one);
  // Negative times give zero.
  EXPECT_EQ(y[0], 0.0);
  // At t = 0 the term is the amplitude.
  EXPECT_EQ(y[1], 0.1);
  // At t equal to the time constant, 1e-6, the term has decayed to 0.1 e^-1.
  EXPECT_NEAR(y[2], 0.1 * std::exp(-1.0), 1e-17);
  const std::vector<double> two{0.1, 1e-6, 0.2, 2e-6};
  // Two pairs add up: 0.1 + 0.2 at t = 0.
  EXPECT_NEAR(sw::exp_func(std::vector<double>{0.0}, two)[0], 0.3, 1e-16);
}

TEST(Expfit, AgreesWithNumpyWithAndWithoutPadding) {
  const Value d = distortion();
  for (double rate : {2e9, 1e5})
    for (std::size_t n : {1001u, 1000u}) {
      SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(n));
      const auto cmd = pulse(n, 5);
      const auto ans = test_support::numpy::run("ans = list(expfit_caliZ(req['d'], req['sr'], req['cmd']))",
                                                {{"d", test_support::numpy::encode(d)}, {"sr", rate}, {"cmd", cmd}});
      // Both rates and both an odd and an even length must match the reference to 1e-12.
      expect_close(sw::expfit_caliZ(d, rate, cmd), ans, 1e-12);
    }
}

TEST(Multfit, AgreesWithNumpyAndIgnoresTheEntryOrder) {
  const Value d = distortion();
  for (std::size_t n : {1009u, 1000u}) {
    const auto cmd = pulse(n, 6);
    const auto ans = test_support::numpy::run("ans = list(multfit_caliZ(req['d'], 2e9, req['cmd']))",
                                              {{"d", test_support::numpy::encode(d)}, {"cmd", cmd}});
    const auto ours = sw::multfit_caliZ(d, 2e9, cmd);
    expect_close(ours, ans, 1e-12);
    // The same two entries in reverse order must give the same result.
    const Value swapped = base::dict({{"multfit", base::list({d["multfit"].items()[1], d["multfit"].items()[0]})}});
    const auto other = sw::multfit_caliZ(swapped, 2e9, cmd);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(other[i], ours[i], 1e-12);
  }
  // A cut halfway between two grid times goes to the lower index (as numpy's argmin does).
  const Value halfway = base::dict({{"multfit", base::list({base::list({3, 25.5e-9, base::list({0.1}), base::list({0.02, 3e-8})})})}});
  const auto cmd = pulse(300, 8);
  const auto ans = test_support::numpy::run("ans = list(multfit_caliZ(req['d'], 1e9, req['cmd']))",
                                            {{"d", test_support::numpy::encode(halfway)}, {"cmd", cmd}});
  expect_close(sw::multfit_caliZ(halfway, 1e9, cmd), ans, 1e-12);
}

TEST(Corrections, ConstantsAndZeroAmplitudesPassUnchanged) {
  const std::vector<double> flat(500, 0.37);
  // A constant input leaves both corrections unchanged.
  for (const auto& y : {sw::expfit_caliZ(distortion(), 2e9, flat), sw::multfit_caliZ(distortion(), 2e9, flat)})
    for (double v : y) EXPECT_NEAR(v, 0.37, 1e-12);
  const auto cmd = pulse(333, 9);
  // Amplitudes of zero and an empty expfit list must both return the input.
  const Value zero = base::dict({{"expfit", base::list({base::list({0.0, 1e-8, 0.0, 3e-9})})}});
  const auto y = sw::expfit_caliZ(zero, 2e9, cmd);
  for (std::size_t i = 0; i < cmd.size(); ++i) EXPECT_NEAR(y[i], cmd[i], 1e-12);
  const Value none = base::dict({{"expfit", base::list({})}});
  const auto z = sw::expfit_caliZ(none, 1e5, cmd);
  for (std::size_t i = 0; i < cmd.size(); ++i) EXPECT_NEAR(z[i], cmd[i], 1e-12);
}

TEST(Corrections, Errors) {
  using test_support::expect_error;
  const auto cmd = pulse(100, 1);
  // Builds a one-entry multfit list with the list fixed at [0.1].
  auto entry = [](Value smooth, double cut, Value exp) {
    return base::dict({{"multfit", base::list({base::list({std::move(smooth), cut, base::list({0.1}), std::move(exp)})})}});
  };
  // A cut of 1 ns at 1e9 samples/s is cut index 1, and minus 3 smooth points gives -2.
  expect_error<base::ValueError>([&] { sw::multfit_caliZ(entry(3, 1e-9, base::list({0.1, 1e-8})), 1e9, cmd); },
                                 "multfit_caliZ: the bridge window would start at sample -2 (cut index 1, "
                                 "smooth_points 3)");
  // Zero smooth points is an IndexError, not a ValueError.
  expect_error<base::IndexError>([&] { sw::multfit_caliZ(entry(0, 5e-8, base::list({0.1, 1e-8})), 1e9, cmd); },
                                 "multfit_caliZ: smooth_points must be at least 1, not 0");
  expect_error<base::ValueError>([&] { sw::multfit_caliZ(entry(3, 5e-8, base::list({0.1, 1e-8, 0.2})), 1e9, cmd); },
                                 "exp_func: the exponential parameters [0.1, 1e-08, 0.2] must come in (amplitude, "
                                 "time) pairs");
  expect_error<base::ValueError>(
      [&] { sw::expfit_caliZ(base::dict({{"expfit", base::list({base::list({0.1})})}}), 1e9, cmd); },
      "exp_func: the exponential parameters [0.1] must come in (amplitude, time) pairs");
  // The 21-sample window check is reached through multfit_caliZ as well.
  expect_error<base::ValueError>(
      [&] { sw::multfit_caliZ(entry(3, 5e-8, base::list({0.1, 1e-8})), 1e9, std::vector<double>(20, 1.0)); },
      "savgol_filter: 20 samples are fewer than the window of 21");
  expect_error<base::ValueError>([&] { sw::multfit_caliZ(base::dict({{"multfit", base::list({})}}), 1e9, cmd); },
                                 "multfit_caliZ: the multfit list is empty, so no sample count is set");
  // A multfit entry must hold four values.
  expect_error<base::ValueError>(
      [&] { sw::multfit_caliZ(base::dict({{"multfit", base::list({base::list({3, 1e-8})})}}), 1e9, cmd); },
      "not enough values to unpack (expected 4, got 2)");
  // A missing top-level key is a KeyError.
  expect_error<base::KeyError>([&] { sw::expfit_caliZ(base::dict({}), 1e9, cmd); }, "'expfit'");
  expect_error<base::KeyError>([&] { sw::multfit_caliZ(base::dict({}), 1e9, cmd); }, "'multfit'");
}
