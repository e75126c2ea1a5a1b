// Shapes: centred on 0, height 1, their total length, their edge cases, and
// analytic derivatives that agree with the slope of the values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"

namespace wf = platform::waveforms;
using base::Value;
using test_support::expect_error;

namespace {

double slope(const wf::Wave& w, double t, double h) { return (w(t + h) - w(t - h)) / (2 * h); }

}  // namespace

TEST(Shapes, EachIsCentredWithHeightOneOverItsTotalLength) {
  struct Case {
    wf::Wave wave;
    double length;
    double flat;  // half the flat top
  };
  const Case cases[] = {
      {wf::cosPulse(4e-08), 4e-08, 0.0},
      {wf::cosPulse(4e-08, 2e-08), 6e-08, 1e-08},
      {wf::coshPulse(4e-08, 2e-08, 1.0), 6e-08, 1e-08},
      {wf::coshPulse(4e-08, 2e-08, 40.0), 6e-08, 1e-08},
      {wf::gaussian(4e-08, 2e-08), 6e-08, 1e-08},
      {wf::square(6e-08, 5e-09), 6e-08, 2.5e-08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wave.repr());
    const auto s = c.wave->support();
    EXPECT_DOUBLE_EQ(s.start, -c.length / 2);
    EXPECT_DOUBLE_EQ(s.stop, c.length / 2);
    EXPECT_DOUBLE_EQ(c.wave(0.0), 1.0);
    EXPECT_DOUBLE_EQ(c.wave(c.flat * 0.99), 1.0);
    EXPECT_NEAR(c.wave(-c.length / 2), 0.0, 1e-12);      // rises from 0
    EXPECT_NEAR(c.wave(c.length / 2 * 0.999999), 0.0, 1e-4);
    EXPECT_NEAR(c.wave(c.length / 2), 0.0, 1e-12);       // half-open support
    EXPECT_NEAR(c.wave(-c.length / 4), c.wave(c.length / 4), 1e-12);  // symmetric
  }
}

TEST(Shapes, WidthZeroAndNegativePlateauStayFinite) {
  // width 0: a rectangle of the plateau's length
  const wf::Wave rect = wf::cosPulse(0.0, 1e-08);
  EXPECT_EQ(rect(-5e-09), 1.0);
  EXPECT_EQ(rect(4.9e-09), 1.0);
  EXPECT_EQ(rect(5e-09), 0.0);
  EXPECT_EQ(wf::coshPulse(0.0, 0.0)->support().empty(), true);
  for (double t : {-1e-09, 0.0, 1e-09}) EXPECT_TRUE(std::isfinite(wf::gaussian(0.0)(t)));
  // a negative plateau: a pulse of width + plateau without flat top
  const wf::Wave shorter = wf::cosPulse(4e-08, -1e-08);
  const wf::Wave same = wf::cosPulse(3e-08);
  for (double t = -2e-08; t < 2e-08; t += 1.3e-09) EXPECT_NEAR(shorter(t), same(t), 1e-12) << t;
  EXPECT_TRUE(wf::cosPulse(1e-08, -2e-08)->support().empty());
}

TEST(Shapes, CoshEdgesReachTheirLimitAtEpsZero) {
  const wf::Wave limit = wf::coshPulse(2.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(limit(0.5), 1.0 - 0.25);  // 1 - u^2 at u = 0.5
  const wf::Wave small = wf::coshPulse(2.0, 0.0, 1e-06);
  const wf::Wave negative = wf::coshPulse(2.0, 0.0, -1.0);
  const wf::Wave positive = wf::coshPulse(2.0, 0.0, 1.0);
  for (double t : {-0.9, -0.3, 0.2, 0.7}) {
    EXPECT_NEAR(small(t), limit(t), 1e-9);
    EXPECT_DOUBLE_EQ(negative(t), positive(t));
  }
  // large eps: no overflow
  for (double t : {-0.99, 0.5}) EXPECT_TRUE(std::isfinite(wf::coshPulse(2.0, 0.0, 2000.0)(t)));
}

TEST(Shapes, StepRisesOverItsEdgeAndStaysUp) {
  const wf::Wave s = wf::step(2.0);
  EXPECT_EQ(s(-1.0), 0.0);
  EXPECT_DOUBLE_EQ(s(0.0), 0.5);
  EXPECT_EQ(s(1.0), 1.0);
  EXPECT_EQ(s(1e9), 1.0);
  EXPECT_EQ(s->support().start, -1.0);
  EXPECT_TRUE(std::isinf(s->support().stop));
  EXPECT_EQ(wf::step(0)(0.0), 1.0);
  EXPECT_EQ(wf::step(0)(-1e-30), 0.0);
}

TEST(Shapes, CarriersHavePhaseZeroAtTimeZero) {
  const double w = 2 * wf::pi * 1e6;
  EXPECT_DOUBLE_EQ(wf::cos(w)(0.0), 1.0);
  EXPECT_DOUBLE_EQ(wf::sin(w)(0.0), 0.0);
  EXPECT_NEAR(wf::cos(w)(2.5e-07), 0.0, 1e-12);
  EXPECT_NEAR(wf::cos(Value(w), Value(0.5))(0.0), std::cos(0.5), 1e-15);
  EXPECT_EQ(wf::cos(w).repr(), "cos(6283185.307179586)");
  EXPECT_EQ(wf::cos(Value(1), Value(0.5)).repr(), "cos(1, 0.5)");
}

TEST(Shapes, DerivativesAgreeWithTheSlope) {
  const std::vector<wf::Wave> waves = {
      wf::cosPulse(4e-08, 2e-08),
      wf::coshPulse(4e-08, 1e-08, 3.0),
      wf::gaussian(4e-08),
      wf::square(6e-08, 1e-08),
      wf::step(1e-08),
      (Value(0.3) * wf::cosPulse(4e-08)) * wf::cos(2 * wf::pi * 5e7),
      wf::drag(5e7, 4e-08, 1e-08, 2e6, -1e8, 0.3, 1e-08),
      (wf::cosPulse(4e-08) >> Value(1e-08)) / Value(2) - wf::gaussian(3e-08),
  };
  const double times[] = {-1.7e-08, -6e-09, 3e-09, 1.1e-08, 2.3e-08, 3.1e-08};
  for (const auto& w : waves) {
    SCOPED_TRACE(w.repr());
    const wf::Wave d = wf::diff(w);
    for (double t : times) {
      const double scale = std::max(1.0, std::abs(d(t)));
      EXPECT_NEAR(d(t), slope(w, t, 1e-13), 2e-4 * scale) << t;
    }
  }
  expect_error<base::ValueError>([&] { wf::diff(wf::diff(wf::step(1.0))); },
                                 "diff() of a derivative is not supported");
}

TEST(Shapes, DragIsItsEnvelopeOnTheDetunedCarrier) {
  // Re[(E + i k E') exp(i (2 pi delta (t - tc) + phase)) exp(i 2 pi f t)]
  const double f = 4.5e9, width = 2e-08, plateau = 1e-08, delta = 3e6, bf = -2e8, phase = 0.4, start = 1e-06;
  const wf::Wave d = wf::drag(f, width, plateau, delta, bf, phase, start);
  const wf::Wave env = wf::cosPulse(width, plateau) >> Value(start + (width + plateau) / 2);
  const wf::Wave denv = wf::diff(env);
  const double k = -1 / (2 * wf::pi * bf), tc = start + (width + plateau) / 2;
  for (double t = start - 1e-09; t < start + 3.2e-08; t += 7e-10) {
    const double theta = 2 * wf::pi * delta * (t - tc) + phase + 2 * wf::pi * f * t;
    EXPECT_NEAR(d(t), env(t) * std::cos(theta) - k * denv(t) * std::sin(theta), 1e-9) << t;
  }
  EXPECT_EQ(d->support().start, start);
  EXPECT_EQ(wf::drag(f, width, plateau, delta, Value(), phase, start).repr(),
            "drag(4500000000.0, 2e-08, 1e-08, 3000000.0, None, 0.4, 1e-06)");
  expect_error<base::ZeroDivisionError>([&] { wf::drag(f, width, 0.0, 0, 0, 0, 0); },
                                        "drag() block_freq must not be 0");
}

TEST(Shapes, ArgumentsAreChecked) {
  expect_error<base::TypeError>([] { wf::cosPulse("1"); }, "cosPulse() argument 'width' must be a number, not str");
  expect_error<base::ValueError>([] { wf::coshPulse(-1.0); }, "coshPulse() width must be >= 0, got -1.0");
  expect_error<base::ValueError>([] { wf::step(-1); }, "step() edge must be >= 0, got -1");
  expect_error<base::ValueError>([] { wf::cos(std::nan("")); }, "cos() w must be finite, got nan");
}
