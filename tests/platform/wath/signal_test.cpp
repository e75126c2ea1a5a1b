// The decay filter's step response and DC gain, lfilter and lfilter_zi
// against scipy, predistortion's steady-state start, and its errors.
#include "platform/wath/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

namespace wath = platform::wath;
using base::Value;

namespace {

// The pair returned by exp_decay_filter is placed into Filter's (b, a) fields swapped, giving the
// reciprocal transfer function; the first test checks that this undoes the modelled decay.
wath::Filter inverse_of(const Value& amp, const Value& tau, double rate) {
  auto [a, b] = wath::exp_decay_filter(amp, tau, rate);
  return wath::Filter{b, a};
}

}  // namespace

TEST(ExpDecayFilter, UndoesTheDecayOfAStep) {
  // The line's step response 1 + A e^(-n/(tau fs)), predistorted, reads 1 everywhere.
  const double rate = 2e9;
  // One decay term, then two terms of opposite sign passed as lists.
  for (const auto& [amp, tau] : {std::pair{Value(0.1), Value(1e-8)},
                                 std::pair{Value(base::list({0.1, -0.05})), Value(base::list({1e-8, 3e-9}))}}) {
    const wath::Filter inv = inverse_of(amp, tau, rate);
    std::vector<double> step(400);
    const auto amps = amp.is_list() ? amp.items() : std::vector<Value>{amp};
    const auto taus = tau.is_list() ? tau.items() : std::vector<Value>{tau};
    // With rate 2e9 and tau 1e-8 the time constant is tau * rate = 20 samples, so step[0] = 1.1 in
    // the first case and 400 samples cover the whole decay.
    for (std::size_t n = 0; n < step.size(); ++n) {
      step[n] = 1;
      for (std::size_t i = 0; i < amps.size(); ++i)
        step[n] += amps[i].to_real() * std::exp(-static_cast<double>(n) / (taus[i].to_real() * rate));
    }
    // An empty state starts the filter from rest, so the very first output must already be 1; any
    // transient would show there.
    std::vector<double> zi;
    const auto y = wath::lfilter(inv, step, zi);
    for (double v : y) EXPECT_NEAR(v, 1.0, 1e-12);
    double nb = 0, na = 0;
    for (double v : inv.b) nb += v;
    for (double v : inv.a) na += v;
    // The sum of b over the sum of a is the response to a constant, so a settled level passes
    // unchanged.
    EXPECT_NEAR(nb / na, 1.0, 1e-12);  // DC gain 1
    // a is normalised so that its first coefficient is exactly 1.
    EXPECT_EQ(inv.a[0], 1.0);
  }
}

TEST(Lfilter, AgreesWithScipyOnPrimeAndEvenLengths) {
  // A fixed seed keeps the input the same on every run; 97 is prime and 128 a power of two.
  std::mt19937_64 rng(4);
  std::normal_distribution<double> g;
  const wath::Filter f{{0.3, -0.2, 0.05}, {1.0, -0.6, 0.1}};
  for (std::size_t n : {97u, 128u}) {
    std::vector<double> x(n);
    for (double& v : x) v = g(rng);
    // The scipy snippet runs with req bound to b, a and x, and its ans dict is read back with
    // get<double>.
    const auto ans = test_support::numpy::run(
        "from scipy.signal import lfilter, lfilter_zi\n"
        "b, a, x = req['b'], req['a'], np.array(req['x'])\n"
        "zi = lfilter_zi(b, a)\n"
        "ans = {'zi': list(zi), 'rest': list(lfilter(b, a, x)), 'steady': list(lfilter(b, a, x, zi=zi * x[0])[0])}",
        {{"b", f.b}, {"a", f.a}, {"x", x}});
    const auto zi = wath::lfilter_zi(f);
    for (std::size_t i = 0; i < zi.size(); ++i) EXPECT_NEAR(zi[i], ans["zi"][i].get<double>(), 1e-14);
    std::vector<double> rest_state;
    const auto rest = wath::lfilter(f, x, rest_state);
    // Scaling lfilter_zi by x[0] starts the filter as if x[0] had been applied forever, as scipy's
    // zi * x[0] does.
    std::vector<double> steady_state = zi;
    for (double& z : steady_state) z *= x[0];
    const auto steady = wath::lfilter(f, x, steady_state);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(rest[i], ans["rest"][i].get<double>(), 1e-13);
      EXPECT_NEAR(steady[i], ans["steady"][i].get<double>(), 1e-13);
    }
  }
}

TEST(Predistort, StartsInTheSteadyStateOfTheInitialLevel) {
  const std::vector<wath::Filter> cascade = {inverse_of(Value(0.2), Value(5e-9), 1e9),
                                             wath::Filter{{2.0, 0.5}, {1.0, -0.25}}};  // DC gain 10/3
  const std::vector<double> flat(50, 0.7);
  // A constant input equal to `initial` passes unchanged through the first
  // stage and at the second stage's DC gain through the second.
  const auto y = wath::predistort(flat, cascade, Value(), 0.7);
  for (double v : y) EXPECT_NEAR(v, 0.7 * (2.5 / 0.75), 1e-12);
  const auto from_rest = wath::predistort(flat, cascade);
  // Without an initial level the filters start from rest, so the first sample carries a transient.
  EXPECT_NE(from_rest.front(), y.front());
  // An empty cascade returns the input unchanged.
  EXPECT_EQ(wath::predistort(flat, {}), flat);
}

TEST(Filters, ErrorsNameTheFunction) {
  using test_support::expect_error;
  // Each message begins with the function's name; a ker other than None is refused.
  expect_error<base::ValueError>([] { wath::predistort(std::vector<double>{1.0}, {}, Value(1)); },
                                 "predistort: kernels are not supported; ker must be None");
  expect_error<base::ValueError>([] { wath::exp_decay_filter(Value(0.1), Value(0.0), 1e9); },
                                 "exp_decay_filter: a decay time must be a positive number, not 0.0");
  // The amplitude and decay-time lists must be the same length.
  expect_error<base::ValueError>(
      [] { wath::exp_decay_filter(base::list({0.1, 0.2}), base::list({1e-6}), 1e9); },
      "exp_decay_filter: 2 amplitudes and 1 decay times");
  expect_error<base::TypeError>([] { wath::exp_decay_filter(Value("a"), Value(1e-6), 1e9); },
                                "exp_decay_filter: amp must be a number or a list of numbers, not str");
  // A filter's a cannot be normalised by a leading 0, so it is refused.
  expect_error<base::ValueError>([] { wath::predistort(std::vector<double>{1.0}, {wath::Filter{{1.0}, {0.0}}}); },
                                 "predistort: a filter's a must begin with a value other than 0");
}
