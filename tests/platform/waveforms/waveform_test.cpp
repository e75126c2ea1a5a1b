#include "platform/waveforms/waveform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/waveforms/utils.hpp"
#include "platform/waveforms/waveform_parser.hpp"

namespace wf = platform::waveforms;
using base::Value;

TEST(Waveform, PrintsAsTheExpressionThatBuiltIt) {
  struct Case {
    wf::Wave wave;
    const char* text;
  };
  const wf::Wave sq = wf::square(3e-06, 2e-09);
  const Case cases[] = {
      {wf::square(3e-06), "square(3e-06, 0)"},
      {sq, "square(3e-06, 2e-09)"},
      {Value(0.15) * sq, "0.15*square(3e-06, 2e-09)"},
      {(Value(0.15) * sq) >> Value(1.7e-06), "0.15*square(3e-06, 2e-09) >> 1.7e-06"},
      {Value(0) * wf::square(Value(2), Value(0)), "0*square(2, 0)"},
      {sq << Value(1e-06), "square(3e-06, 2e-09) << 1e-06"},
      // A sum is one flat list of terms, printed in the order they start.
      {(sq >> Value(1)) + sq, "square(3e-06, 2e-09) + (square(3e-06, 2e-09) >> 1)"},
      {sq - (sq >> Value(1)) - sq, "square(3e-06, 2e-09) - square(3e-06, 2e-09) - (square(3e-06, 2e-09) >> 1)"},
      {Value(2) * (sq + sq), "2*(square(3e-06, 2e-09) + square(3e-06, 2e-09))"},
      {wf::zero(), "zero()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wave.repr(), c.text);
  EXPECT_EQ(base::repr(base::tuple({"Pulse", sq.to_value()})), "('Pulse', square(3e-06, 2e-09))");
}

TEST(Waveform, SquareIsCentredWithHeightOneAndRampedEdges) {
  const wf::Wave hard = wf::square(4.0);
  EXPECT_EQ(hard(-2.0), 1.0);  // window [-2, 2)
  EXPECT_EQ(hard(1.999), 1.0);
  EXPECT_EQ(hard(2.0), 0.0);
  EXPECT_EQ(hard(-2.001), 0.0);

  const wf::Wave soft = wf::square(4.0, 1.0);
  EXPECT_EQ(soft(0.0), 1.0);
  EXPECT_EQ(soft(-2.0), 0.0);
  EXPECT_NEAR(soft(-1.5), 0.5, 1e-12);  // half-way up the rising edge
  EXPECT_NEAR(soft(1.5), 0.5, 1e-12);
  EXPECT_EQ(soft(-1.0), 1.0);
}

TEST(Waveform, ScaleAndShiftMoveAndStretchTheShape) {
  const wf::Wave w = (Value(-0.5) * wf::square(2.0)) >> Value(3);
  EXPECT_EQ(w(3.0), -0.5);
  EXPECT_EQ(w(2.0), -0.5);
  EXPECT_EQ(w(1.9), 0.0);
  EXPECT_EQ(w(4.0), 0.0);
  EXPECT_EQ((wf::square(2.0) << Value(1))(-1.5), 1.0);
  EXPECT_EQ((wf::square(2.0) + wf::square(4.0))(0.0), 2.0);
  const auto s = w->support();
  EXPECT_DOUBLE_EQ(s.start, 2.0);
  EXPECT_DOUBLE_EQ(s.stop, 4.0);
}

TEST(Waveform, SamplesAtARateOverItsSupport) {
  const wf::Wave w = Value(2) * wf::square(4e-09) >> Value(2e-09);
  EXPECT_EQ(w->sample(1e9), (std::vector<double>{2, 2, 2, 2}));
  EXPECT_EQ(w->sample(1e9, -1e-09, 2e-09), (std::vector<double>{0, 2, 2}));
  EXPECT_TRUE(wf::zero()->sample(1e9).empty());
  EXPECT_THROW(w->sample(0.0), base::ValueError);
}

// A pulse whose edges lie on the sample grid has as many samples as its
// length says, wherever it is placed and however its delay was built up.
TEST(Waveform, APulseOnTheGridHasTheSameSamplesWhereverPlaced) {
  const auto nonzero = [](const wf::Wave& w, double start, double stop) {
    std::size_t n = 0;
    for (const double v : w->sample(1e9, start, stop)) n += v != 0.0 ? 1 : 0;
    return n;
  };
  const wf::Wave pulse = wf::square(20e-9);
  for (int ns = 0; ns <= 400; ++ns) {
    SCOPED_TRACE(ns);
    const double d = (ns + 10) * 1e-9;  // the whole pulse inside the window
    EXPECT_EQ(nonzero(pulse >> Value(d), 0.0, 1e-6), 20u);
    EXPECT_EQ(nonzero((pulse >> Value(d)) >> Value(20e-9), 0.0, 1e-6), 20u);
    EXPECT_EQ(nonzero((pulse >> Value(d)) + (pulse >> Value(d + 500e-9)), 0.0, 1.5e-6), 40u);
    EXPECT_EQ(nonzero(Value(0.5) * pulse >> Value(d) >> Value(1e-3), 1e-3, 1e-3 + 1e-6), 20u);
  }
  const std::vector<double> at_50 = (pulse >> Value(50e-9))->sample(1e9, 0.0, 100e-9);
  for (std::size_t i = 0; i < at_50.size(); ++i) EXPECT_EQ(at_50[i], i >= 40 && i < 60 ? 1.0 : 0.0) << i;
  // Over its own support it is 20 samples long too.
  EXPECT_EQ((pulse >> Value(50e-9))->sample(1e9).size(), 20u);
  EXPECT_EQ(wf::wave_eval("square(20e-9) >> 50e-9")->sample(1e9, 0.0, 100e-9), at_50);
}

TEST(Waveform, RefusesTooManySamplesBeforeMakingThem) {
  try {
    wf::square(1e6)->sample(1e9);
    ADD_FAILURE() << "sampled";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "sample() would make 1000000000000000.0 samples (1000000.0 s at 1000000000.0 Hz), more than "
                 "KORVENDAL_WAVE_MAX_SAMPLES allows (134217728)");
  }
  EXPECT_THROW(wf::square(1e6)->sample(1e9, 0.0, 1e300), base::ValueError);
}

TEST(Waveform, EqualWhenTheSameExpression) {
  EXPECT_EQ(wf::square(1e-06).to_value(), wf::square(1e-06).to_value());
  EXPECT_NE(wf::square(1e-06).to_value(), wf::square(2e-06).to_value());
  EXPECT_EQ(wf::Wave::from_value(wf::zero().to_value()).repr(), "zero()");
  EXPECT_THROW(wf::Wave::from_value(Value(1)), base::TypeError);
}

TEST(Waveform, RejectsArgumentsThatAreNoNumbers) {
  EXPECT_THROW(wf::square("3e-06"), base::TypeError);
  EXPECT_THROW(wf::square(-1.0), base::ValueError);
  EXPECT_THROW(wf::square(1.0, Value()), base::TypeError);
  try {
    (void)(Value("a") * wf::square(1.0));
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported operand type(s) for *: 'str' and 'Waveform'");
  }
  EXPECT_THROW((void)(wf::square(1.0) >> Value()), base::TypeError);
}

TEST(Freeze, TurnsEveryListIntoATupleAndSharesTheResult) {
  const Value layout = base::dict({{"qubits", base::dict({{"Q0", base::dict({{"couplers", base::list({"C0"})}})}})},
                                   {"order", base::list({base::list({1, 2}), "x"})}});
  const wf::Frozen frozen = wf::freeze(layout);
  EXPECT_EQ(frozen->repr(), "{'qubits': {'Q0': {'couplers': ('C0',)}}, 'order': ((1, 2), 'x')}");
  EXPECT_EQ(wf::freeze(base::list({}))->repr(), "()");
  EXPECT_EQ(wf::freeze(Value(3))->repr(), "3");
}

TEST(Waveform, BoundHoldsEverySampleOrCannotTell) {
  // A bound the expression gives (the size of its factors and terms) holds
  // every sample at 2 GS/s over the times asked; a DRAG pulse's is 1 without
  // its correction and on its flat top, and takes the correction's size on
  // its edges; a derivative or a carrier whose phase grows beyond 1e300 (nan
  // near overflow) cannot tell (inf), a nan factor gives nan.
  const auto pulse = [](double amp, double at) {
    return (Value(amp) * wf::coshPulse(3e-08, 1e-08, 2)) >> Value(at);
  };
  const wf::Wave carrier = wf::cos(Value(2 * wf::pi * 1.7e8), Value(0.3));
  wf::Wave two = wf::stack();
  two->add(pulse(0.4, 5e-08) * carrier);
  two->add(pulse(-0.7, 1.5e-07) * carrier);
  // A DRAG pulse from 0.05 us: 20-ns edges around a 100-ns top (0.07 to
  // 0.17 us), its correction -E'/(2 pi 12.5 MHz) reaching as much as the top
  // (|E'| up to pi / (2 x 20 ns)).
  const wf::Wave drag = wf::drag(Value(1e8), Value(4e-08), Value(1e-07), Value(0), Value(1.25e7), Value(0.3),
                                 Value(5e-08));
  struct Case {
    wf::Wave wave;
    double bound;  // nan: expected nan
    double from = 0.0, to = 2e-07;
  };
  const Case cases[] = {
      {pulse(0.4, 5e-08) * carrier, 0.4},
      {two, 1.1},
      {Value(0.5) * wf::square(1e-07, 1e-08) - wf::gaussian(4e-08) / Value(4), 0.75},
      {wf::step(1e-08) >> Value(2e-08), 1.0},
      {wf::clip(two, Value(0.0), Value(1e-07)), 1.1},
      {wf::zero(), 0.0},
      {wf::diff(pulse(0.4, 5e-08)), std::numeric_limits<double>::infinity()},
      {wf::drag(Value(1e8), Value(3e-08), Value(0.0), Value(0), Value(), Value(0.0), Value(0.0)), 1.0},
      {drag, std::sqrt(2.0)},
      {drag, 1.0, 8e-08, 1.6e-07},
      {drag, std::sqrt(2.0), 6e-08, 1.6e-07},
      {pulse(0.4, 5e-08) * wf::cos(Value(1e308)), std::numeric_limits<double>::infinity()},
      {pulse(std::nan(""), 5e-08), std::nan("")},
  };
  for (const Case& c : cases) {
    const double b = c.wave->bound(c.from, c.to);
    if (std::isnan(c.bound)) {
      EXPECT_TRUE(std::isnan(b)) << c.wave.repr();
      continue;
    }
    if (std::isinf(c.bound)) {
      EXPECT_EQ(b, c.bound) << c.wave.repr();
      continue;
    }
    EXPECT_NEAR(b, c.bound, 1e-9) << c.wave.repr();
    double most = 0;
    for (double x : c.wave->sample(2e9, c.from, c.to)) most = std::max(most, std::abs(x));
    EXPECT_LE(most, b) << c.wave.repr();
  }
}
