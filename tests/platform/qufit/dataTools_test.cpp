#include "platform/qufit/dataTools.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace {

using base::Value;
namespace dt = platform::qufit::dataTools;

TEST(Freq2Flux, ZeroDetuningGivesExactlyZero) {
  EXPECT_EQ(dt::freq2flux(0.0, 4.52, 0.1, {4.6, 0.0, 1.0}), 0.0);
  EXPECT_EQ(dt::freq2flux(0.0, 4.3, -0.27, {4.6, 0.05, 0.8, 0.25}), 0.0);
}

// The returned offset, added to the bias on which the qubit sits, puts the
// qubit at the target frequency, and stays on the branch of that bias.
TEST(Freq2Flux, OffsetReachesTheTargetOnTheQubitsBranch) {
  struct Case {
    std::vector<double> params;
    double b0;
    double detuning;
  } cases[] = {
      {{4.6, 0.0, 1.0}, 0.1, -0.2},          // right of the sweet spot, tuned down
      {{4.6, 0.0, 1.0}, -0.1, -0.2},         // left of it: the offset is negative
      {{4.6, 0.05, 0.8, 0.25}, 0.3, 0.05},   // with Ec, tuned up
      {{4.6, 0.0, 1.0}, 1.12, -0.1},         // one period further right
      {{4.6, 0.0, -1.0}, 0.2, -0.3},         // negative period
  };
  for (const auto& c : cases) {
    const auto s = dt::Spectrum::from(c.params);
    const double f0 = s.freq(c.b0);
    const double db = dt::freq2flux(c.detuning, f0, c.b0, c.params);
    EXPECT_NEAR(s.freq(c.b0 + db), f0 + c.detuning, 1e-9) << c.b0;
    // Same branch: the slope keeps its sign between start and target.
    const double slope0 = s.freq(c.b0 + 1e-6) - s.freq(c.b0 - 1e-6);
    const double slope1 = s.freq(c.b0 + db + 1e-6) - s.freq(c.b0 + db - 1e-6);
    EXPECT_GT(slope0 * slope1, 0.0) << c.b0;
  }
  // Tuning down from the left side moves the bias further left.
  EXPECT_LT(dt::freq2flux(-0.2, dt::Spectrum::from({4.6, 0.0, 1.0}).freq(-0.1), -0.1, {4.6, 0.0, 1.0}), 0.0);
}

TEST(Freq2Flux, KnownValueOfTheModel) {
  // f(x) = 5 sqrt|cos(pi x)|: 5 sqrt(0.5) GHz sits at x = 1/3.
  const double f = 5.0 * std::sqrt(0.5);
  EXPECT_NEAR(dt::freq2flux(f - 5.0, 5.0, 0.0, {5.0, 0.0, 1.0}), 1.0 / 3.0, 1e-12);
  // With Ec = 1: (5 + 1) sqrt|cos(pi x)| - 1 = 2 at |cos| = 1/4.
  EXPECT_NEAR(dt::freq2flux(-3.0, 5.0, 0.0, {5.0, 0.0, 1.0, 1.0}), std::acos(0.25) / M_PI, 1e-12);
}

TEST(Freq2Flux, RejectsWhatIsNotASpectrumOrANumber) {
  struct Case {
    Value detuning, f0, b0, params;
    std::string kind, message;
  } cases[] = {
      {0.0, 4.5, 0.0, base::list({4.6, 0.0}), "ValueError",
       "freq2flux: the spectrum parameters are fmax, offset, period and optionally Ec (3 or 4 numbers), got 2"},
      {0.0, 4.5, 0.0, base::list({4.6, 0.0, 0}), "ValueError", "freq2flux: the flux period must not be 0"},
      {0.0, 4.5, 0.0, base::list({-1.0, 0.0, 1.0}), "ValueError", "freq2flux: fmax + Ec must be above 0, got -1.0"},
      {-5.0, 4.5, 0.0, base::list({4.6, 0.0, 1.0}), "ValueError",
       "freq2flux: -0.5 GHz lies outside the tuning range of the qubit (0.0 to 4.6 GHz)"},
      {0.0, 4.7, 0.0, base::list({4.6, 0.0, 1.0}), "ValueError",
       "freq2flux: 4.7 GHz lies outside the tuning range of the qubit (0.0 to 4.6 GHz)"},
      {Value(), 4.5, 0.0, base::list({4.6, 0.0, 1.0}), "TypeError",
       "freq2flux: the detuning must be a number, not NoneType None"},
      {0.0, "4.5", 0.0, base::list({4.6, 0.0, 1.0}), "TypeError", "freq2flux: f0 must be a number, not str '4.5'"},
      {0.0, 4.5, 0.0, base::dict({{"fmax", 4.6}}), "TypeError",
       "freq2flux: the spectrum parameters must be a list of numbers, not dict"},
      {0.0, 4.5, 0.0, base::list({4.6, "0", 1.0}), "TypeError",
       "freq2flux: every spectrum parameter must be a number, not str '0'"},
      {0.0, 4.5, 0.0, base::list({4.6, NAN, 1.0}), "ValueError",
       "freq2flux: every spectrum parameter must be finite, got nan"},
  };
  for (const auto& c : cases) {
    try {
      dt::freq2flux(c.detuning, c.f0, c.b0, c.params);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Freq2Flux, AcceptsIntsBoolsAndTuples) {
  EXPECT_EQ(dt::freq2flux(Value(0), Value(4), Value(false), base::tuple({5, 0, 1})), 0.0);
  EXPECT_NEAR(dt::freq2flux(Value(-1), Value(5), Value(0), base::tuple({5, 0, 1, 0})),
              dt::freq2flux(-1.0, 5.0, 0.0, {5.0, 0.0, 1.0}), 0.0);
}

}  // namespace
