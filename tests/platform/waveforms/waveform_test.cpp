#include "platform/waveforms/waveform.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/waveforms/utils.hpp"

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
