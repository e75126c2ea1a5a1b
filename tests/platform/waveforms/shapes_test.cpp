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

// Every finite eps gives an edge from 1 down to 0 with a finite slope: the
// parabola below a tiny eps (where sinh(eps / 2)^2 is lost), the exact
// shape where the sinh's grow beyond a double (their growth cancels).
TEST(Shapes, CoshEdgesOfEveryFiniteEpsRunFromOneDownToZero) {
  // (u = |t| on an edge of length 1; a large eps: edge(u) = (1 - e^-eps(1+u))
  // (1 - e^-eps(1-u)) / (1 - e^-eps)^2.)
  const auto large = [](double eps, double u) {
    return -std::expm1(-eps * (1 + u)) * -std::expm1(-eps * (1 - u)) / std::pow(-std::expm1(-eps), 2);
  };
  const double u[] = {0.0, 0.25, 0.5, 0.9, 0.999, 0.999999};
  for (const double eps : {5e-324, 1e-300, 1e-12, 1e-8, 39.9, 40.0, 1e3, 1e17, 1e300, 1e308, -1e308,
                           1.7976931348623157e308}) {
    SCOPED_TRACE(eps);
    const wf::Wave w = wf::coshPulse(2.0, 0.0, eps);
    const wf::Wave d = wf::diff(w);
    double before = 1.0;
    for (const double x : u) {
      SCOPED_TRACE(x);
      for (const double t : {x, -x}) {
        ASSERT_TRUE(std::isfinite(w(t)));
        ASSERT_TRUE(std::isfinite(d(t)));
        EXPECT_LE(w(t), before);
        EXPECT_GE(w(t), 0.0);
      }
      before = w(x);
      if (std::abs(eps) < 1e-8) {
        EXPECT_NEAR(w(x), 1 - x * x, 1e-15);
      }
      if (std::abs(eps) >= 40) {
        EXPECT_NEAR(w(x), large(std::abs(eps), x), 1e-12);
      }
    }
    EXPECT_EQ(w(0.0), 1.0);
    EXPECT_EQ(w(1.0), 0.0);
  }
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

namespace {

// A DRAG pulse's value (order 0) or slope (order 1) at t, one time at a
// time with the library's sin and cos: the formula the sampled values must
// keep to.
struct DragArgs {
  double f, width, plateau, delta;
  double bf;  // 0: no correction
  double phase, start;
};

double drag_exact(const DragArgs& a, double t, int order) {
  const double w = a.plateau < 0 ? std::max(a.width + a.plateau, 0.0) : a.width;
  const double flat = a.plateau < 0 ? 0.0 : a.plateau / 2, edge = w / 2, half = flat + edge;
  const double tc = a.start + half, x = t - tc;
  if (!(x >= -half && x < half)) return 0.0;
  double e0 = 1, e1 = 0, e2 = 0;
  const double d = std::abs(x) - flat;
  if (d > 0.0 && edge > 0.0) {
    const double u = std::min(d / edge, 1.0), c = wf::pi / edge;
    e0 = 0.5 * (1.0 + std::cos(wf::pi * u));
    e1 = -0.5 * c * std::sin(wf::pi * u) * (x < 0 ? -1.0 : 1.0);
    e2 = -0.5 * c * c * std::cos(wf::pi * u);
  }
  const double k = a.bf == 0 ? 0.0 : -1 / (2 * wf::pi * a.bf);
  const double wd = 2 * wf::pi * a.delta, wc = 2 * wf::pi * a.f;
  const double theta = wd * x + a.phase + wc * t, c = std::cos(theta), s = std::sin(theta);
  if (order == 0) return e0 * c - k * e1 * s;
  const double dtheta = wd + wc;
  return e1 * c - e0 * s * dtheta - k * (e2 * s + e1 * c * dtheta);
}

wf::Wave drag_of(const DragArgs& a) {
  return wf::drag(a.f, a.width, a.plateau, a.delta, a.bf == 0 ? Value() : Value(a.bf), a.phase, a.start);
}

}  // namespace

TEST(Shapes, DragValuesKeepToTheExactFormula) {
  // Carriers from 0 to 8 GHz either sign, detunings, phases beyond a turn,
  // long flat tops, no correction, starts far out (large carrier phases),
  // and a rectangle (width 0); times over a 2 GS/s grid and at and one ulp
  // either side of every breakpoint.
  const DragArgs cases[] = {
      {4.5e9, 2e-08, 0.0, 1e6, -2e8, 0.3, 1e-06},
      {6.123456789e9, 3e-08, 2e-06, -3e6, 3e8, -2.5, 4e-04},
      {0.0, 4e-08, 0.0, 0.0, -1e8, 0.0, 0.0},
      {-1.5e8, 2e-08, 5e-07, 2e7, 0.0, 7.0, 2.5e-05},
      {8e9, 1.6e-08, -4e-09, 0.0, -2.5e8, 1.0, 0.03},
      {5e9, 0.0, 1e-07, 1e6, -2e8, 0.2, 1.23456789e-05},
      {4.2e9, 2e-08, 0.0, 0.0, -2e8, 0.0, -3e-06},
  };
  const double rate = 2e9;
  for (const auto& a : cases) {
    const wf::Wave w = drag_of(a);
    const wf::Wave dw = wf::diff(w);
    SCOPED_TRACE(w.repr());
    const double half = std::max(a.width + a.plateau, a.plateau < 0 ? 0.0 : a.plateau) / 2;
    std::vector<double> ts;
    for (double k = std::floor(a.start * rate) - 3; k / rate < a.start + 2 * half + 3 / rate; ++k) ts.push_back(k / rate);
    for (double b : w->bounds())
      for (double t : {b, std::nextafter(b, -1.0), std::nextafter(b, 1.0)}) ts.push_back(t);
    std::vector<double> v(ts.size()), dv(ts.size());
    w->eval(ts, v);
    dw->eval(ts, dv);
    const double dscale = 2 * wf::pi * (std::abs(a.f) + std::abs(a.delta)) + 1e9;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      ASSERT_NEAR(v[i], drag_exact(a, ts[i], 0), 1e-12) << ts[i];
      ASSERT_NEAR(dv[i], drag_exact(a, ts[i], 1), 1e-12 * dscale) << ts[i];
    }
  }
}

TEST(Shapes, ASampledDragChannelKeepsToTheExactFormula) {
  // Back-to-back pulses on their own carriers and phases, some starting
  // between samples, sampled over the whole channel: every sample is the
  // sum of the exact values of the pulses whose support holds it.
  std::vector<DragArgs> pulses;
  double start = 0.0;
  for (int k = 0; k < 500; ++k) {
    const double width = 2e-08 + 1e-09 * (k % 5) + (k % 3 == 0 ? 2.5e-10 : 0.0);
    pulses.push_back({4.5e9 + 1e5 * k, width, 1e-08 * (k % 4), 1e6 * (k % 3), k % 7 == 0 ? 0.0 : -2e8,
                      0.37 * k, start});
    start += width + 1e-08 * (k % 4);
  }
  wf::Wave ch = wf::stack();
  for (const auto& p : pulses) ch->add(Value(0.25) * drag_of(p));
  const double rate = 2e9, stop = start;
  const std::vector<double> got = ch->sample(rate, 0.0, stop);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(std::round(stop * rate)));
  std::vector<double> want(got.size(), 0.0);
  for (const auto& p : pulses)
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      if (t >= p.start - 1e-08 && t < p.start + 1e-07) want[i] += 0.25 * drag_exact(p, t, 0);
    }
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-12) << i;
}
