// The algebra: supports (infinite, empty, intersected), products, sums,
// windows and breakpoints on the shared handle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"

namespace wf = platform::waveforms;
using base::Value;
using test_support::expect_error;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

TEST(Algebra, SupportsFollowTheOperation) {
  struct Case {
    wf::Wave wave;
    double start, stop;
  };
  // square(2.0) spans [-1, 1), and >> shifts it later by 1, to [0, 2).
  const wf::Wave a = wf::square(2.0) >> Value(1);  // [0, 2)
  const wf::Wave b = wf::square(2.0) >> Value(2);  // [1, 3)
  // A product is zero wherever either factor is, so its support is the intersection; sums and
  // differences take the hull, and scaling, even by 0, keeps the support.
  const Case cases[] = {
      {a * b, 1, 2},                                   // intersection
      {a + b, 0, 3},                                   // hull
      {a - b, 0, 3},
      {-a, 0, 2},
      {Value(0) * a, 0, 2},                            // height 0, same support
      {a / Value(4), 0, 2},
      {a * wf::cos(1.0), 0, 2},                        // infinite times finite
      {wf::step(0) >> Value(1), 1, kInf},
      {(wf::step(0) >> Value(1)) - (wf::step(0) >> Value(3)), 1, kInf},
      {wf::cos(1.0), -kInf, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wave.repr());
    EXPECT_EQ(c.wave->start(), c.start);
    EXPECT_EQ(c.wave->stop(), c.stop);
  }
  // [0, 2) and [9.5, 10.5) do not meet, so the product's support is empty.
  EXPECT_TRUE((a * (wf::square(1.0) >> Value(10)))->support().empty());
  EXPECT_TRUE(wf::zero()->support().empty());
  EXPECT_TRUE((a * wf::zero())->support().empty());
}

TEST(Algebra, ValuesCombinePointwise) {
  const wf::Wave a = wf::cosPulse(2.0) >> Value(1);
  const wf::Wave b = wf::gaussian(2.0) >> Value(1.5);
  for (double t : {0.2, 0.9, 1.4, 1.9, 2.4}) {
    EXPECT_DOUBLE_EQ((a * b)(t), a(t) * b(t));
    EXPECT_DOUBLE_EQ((a + b)(t), a(t) + b(t));
    EXPECT_DOUBLE_EQ((a - b)(t), a(t) - b(t));
    EXPECT_DOUBLE_EQ((a / Value(4))(t), a(t) / 4);
    EXPECT_DOUBLE_EQ((Value(3) * a)(t), 3 * a(t));
    // << shifts earlier: a << 0.5 at t is a at t + 0.5.
    EXPECT_DOUBLE_EQ((a << Value(0.5))(t), a(t + 0.5));
  }
  // Division by zero throws instead of giving an infinite waveform, and a string operand is a
  // TypeError naming both types.
  expect_error<base::ZeroDivisionError>([&] { (void)(a / Value(0)); }, "float division by zero");
  expect_error<base::TypeError>([&] { (void)(a * Value("x")); }, "unsupported operand type(s) for *: 'Waveform' and 'str'");
}

TEST(Algebra, SamplingAnInfiniteSupportNeedsAWindow) {
  const wf::Wave s = wf::step(0) * wf::cos(1.0);
  // step(0)*cos(1.0) has support [0, inf), so sampling needs a window; [0, 3) at rate 1 gives
  // three samples.
  expect_error<base::ValueError>([&] { s->sample(1e9); },
                                 "cannot sample step(0)*cos(1.0) over its support: it is infinite; give a window");
  EXPECT_EQ(s->sample(1.0, 0.0, 3.0).size(), 3u);
  // An empty support samples to an empty vector.
  EXPECT_TRUE(wf::zero()->sample(1e9).empty());
}

TEST(Algebra, BoundsListTheBreakpoints) {
  const wf::Wave w = wf::cosPulse(2.0, 2.0) >> Value(3);  // [1, 5), flat [2, 4)
  EXPECT_EQ(w->bounds(), (std::vector<double>{1, 2, 4, 5}));
  // The product keeps the pulse's breakpoints inside [1, 3) and ends at the square's stop, 3.
  const wf::Wave p = w * (wf::square(2.0) >> Value(2));   // [1, 3)
  EXPECT_EQ(p->bounds(), (std::vector<double>{1, 2, 3}));
  // step(2.0) has breakpoints at -1 and 1 and never ends, so its last bound is infinite.
  EXPECT_EQ(wf::step(2.0)->bounds(), (std::vector<double>{-1, 1, kInf}));
  EXPECT_TRUE(wf::zero()->bounds().empty());
}

TEST(Algebra, WindowsAreAssignedOnTheSharedObject) {
  const wf::Wave w = (wf::step(0) - (wf::step(0) >> Value(4))) * wf::cos(0.0);
  // Copies of a Wave share one object, so windows set through w are seen through other.
  const wf::Wave other = w;  // the same object
  w->set_start(1.0);
  w->set_stop(3.0);
  EXPECT_EQ(other->start(), 1.0);
  EXPECT_EQ(other->stop(), 3.0);
  // Outside the window the value is 0, and the window is half-open, so t = 3.0 gives 0 and
  // sampling at rate 1 gives two samples.
  EXPECT_EQ(other(0.5), 0.0);
  EXPECT_EQ(other(2.0), 1.0);
  EXPECT_EQ(other(3.0), 0.0);
  EXPECT_EQ(other->sample(1.0), (std::vector<double>{1, 1}));
  // A new window replaces the old one.
  w->set_stop(4.0);
  EXPECT_EQ(w(3.5), 1.0);
}

TEST(Algebra, AssignedBoundsAreKeptAndSetTheWindow) {
  // Shifted by 1.0000000000000002e-07, the computed bounds need not be the round times; set_bounds
  // assigns [0, 2e-07] exactly, and the stop follows it.
  const wf::Wave w = wf::square(2e-07) >> Value(1.0000000000000002e-07);
  const auto b = w->bounds();
  ASSERT_EQ(b.size(), 2u);
  w->set_bounds({0.0, 2e-07});
  EXPECT_EQ(w->bounds(), (std::vector<double>{0.0, 2e-07}));
  EXPECT_EQ(w->stop(), 2e-07);
  // Descending bounds are refused.
  expect_error<base::ValueError>([&] { w->set_bounds({1.0, 0.0}); }, "bounds must be ascending times");
  // A window that equals the support changes nothing.
  const wf::Wave s = wf::square(2.0);
  s->set_bounds({-1.0, 1.0});
  // The window equals square(2.0)'s own support [-1, 1), so no window appears in the repr.
  EXPECT_EQ(s.repr(), "square(2.0, 0)");
}
