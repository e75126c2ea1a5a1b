// Stacks: one flat sum sorted by start, cheap to grow and to sample, with
// assignable terms (`wlist`) and `simplify`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"
#include "platform/waveforms/waveform_detail.hpp"
#include "support/expect.hpp"

namespace wf = platform::waveforms;
using base::Value;
using test_support::expect_error;

// (a+b)+(c+a) becomes a single stack of four terms, with a counted twice, sorted by start. Width-1
// squares centred on 0 and shifted by 1, 3 and 5 start at 0.5, 2.5 and 4.5.
TEST(Stack, SumsAreOneFlatSortedStack) {
  const wf::Wave a = wf::square(1.0) >> Value(5);
  const wf::Wave b = wf::square(1.0) >> Value(1);
  const wf::Wave c = wf::square(1.0) >> Value(3);
  const wf::Wave s = (a + b) + (c + a);
  ASSERT_TRUE(s->is_stack());
  EXPECT_EQ(s->type_name(), "WaveVStack");
  EXPECT_EQ(s->size(), 4u);
  std::vector<double> starts;
  for (const auto& e : s->wlist()) starts.push_back(e.bounds.front());
  EXPECT_EQ(starts, (std::vector<double>{0.5, 2.5, 4.5, 4.5}));
  // A plain waveform is not a stack and refuses wlist with an AttributeError.
  EXPECT_FALSE(a->is_stack());
  expect_error<base::AttributeError>([&] { a->wlist(); }, "'Waveform' object has no attribute 'wlist'");
}

TEST(Stack, TermsAddedInPlaceNeverNest) {
  // 10^5 pulses on one channel: adding and sampling stay linear.
  const wf::Wave channel = wf::stack();
  // Each pulse is 2e-09 wide and centred at 1e-09 + k*2e-09, so the pulses sit back to back from 0
  // up to 2e-04.
  const wf::Wave pulse = Value(0.5) * wf::cosPulse(2e-09);
  for (int k = 0; k < 100000; ++k) channel->add(pulse >> Value(1e-09 + k * 2e-09));
  EXPECT_EQ(channel->size(), 100000u);
  const auto node = channel->node();
  // sum_terms reads the node's term list directly; the assertion guards against a null result
  // before it is dereferenced.
  const auto* terms = wf::detail::sum_terms(*node);
  ASSERT_NE(terms, nullptr);
  EXPECT_EQ(terms->size(), 100000u);  // flat: every term directly under the sum
  // 2e-04 s at 2e9 samples per second gives 400,000 samples, four per pulse.
  const auto samples = channel->sample(2e9, 0.0, 2e-04);
  ASSERT_EQ(samples.size(), 400000u);
  // Sample 2 is at 1e-09, the centre of pulse 0. Sample 4*k+2 is the centre of pulse k.
  EXPECT_DOUBLE_EQ(samples[2], 0.5);            // centre of the first pulse at 1 ns
  EXPECT_DOUBLE_EQ(samples[4 * 99999 + 2], 0.5);  // centre of the last
  // Sample 4 falls at 2e-09, where the first pulse has fallen to 0 and the second rises from 0.
  EXPECT_NEAR(samples[4], 0.0, 1e-15);
}

// The terms are added as late, early, always. The printed order follows their starts: 0 for
// step(0), 0.5 for the shifted cosPulse(3.0), 6 for the shifted gaussian(2.0). In C++, * binds
// tighter than >>, so the factor -2 is applied before the shift.
TEST(Stack, OutOfOrderTermsAreSortedAndSampledLikeTheirSum) {
  const wf::Wave channel = wf::stack();
  const wf::Wave late = wf::gaussian(2.0) >> Value(7);
  const wf::Wave early = Value(-2) * wf::cosPulse(3.0) >> Value(2);
  const wf::Wave always = Value(0.1) * wf::step(0);
  channel->add(late);
  channel->add(early);
  channel->add(always);
  EXPECT_EQ(channel.repr(), "0.1*step(0) + (-2*cosPulse(3.0, 0.0) >> 2) + (gaussian(2.0, 0.0) >> 7)");
  // Sampling at 10 per second over 0 to 10 gives 100 samples, each compared with the sum of the
  // three terms.
  const auto got = channel->sample(10.0, 0.0, 10.0);
  for (std::size_t k = 0; k < got.size(); ++k) {
    const double t = k / 10.0;
    EXPECT_DOUBLE_EQ(got[k], late(t) + early(t) + always(t)) << t;
  }
}

// wlist hands out entries that can be edited. set_wlist applies the edited breakpoints, which here
// cut the second term from [2.5, 3.5] down to [2.5, 3.0], and the printed form shows the cut as a
// clip.
TEST(Stack, WlistCanBeReassigned) {
  const wf::Wave s = (wf::square(1.0) >> Value(1)) + (wf::square(1.0) >> Value(3));
  auto entries = s->wlist();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].bounds, (std::vector<double>{0.5, 1.5}));
  entries[1].bounds = {2.5, 3.0};  // cut the second term short
  s->set_wlist(entries);
  EXPECT_EQ(s(2.75), 1.0);
  EXPECT_EQ(s(3.25), 0.0);
  EXPECT_EQ(s->wlist()[1].bounds, (std::vector<double>{2.5, 3.0}));
  EXPECT_EQ(s.repr(), "(square(1.0, 0) >> 1) + clip(square(1.0, 0) >> 3, 2.5, 3.0)");
}

// simplify drops zero() terms. A single term left gives a plain waveform, and no term left gives
// zero().
TEST(Stack, SimplifyDropsEmptyTerms) {
  const wf::Wave s = wf::stack();
  s->add(wf::zero());
  s->add(wf::square(1.0));
  s->add(wf::zero());
  const wf::Wave one = s->simplify();
  EXPECT_FALSE(one->is_stack());
  EXPECT_EQ(one.repr(), "square(1.0, 0)");
  EXPECT_EQ(wf::stack()->simplify().repr(), "zero()");
  // The sum holds s's square and square(2.0) after simplify, so it stays a stack of two terms.
  const wf::Wave two = (s + wf::square(2.0))->simplify();
  EXPECT_TRUE(two->is_stack());
  EXPECT_EQ(two->size(), 2u);
  const wf::Wave plain = wf::square(1.0);
  EXPECT_EQ(plain->simplify().repr(), plain.repr());
}

// A window set on a stack spans all of its terms. The step up at 1 and the step down at 3, sampled
// at 1 per second over [0, 5), give 0, 1, 1, 0, 0.
TEST(Stack, AStackWindowCoversAllItsTerms) {
  const wf::Wave s = (wf::step(0) >> Value(1)) - (wf::step(0) >> Value(3));
  ASSERT_TRUE(s->is_stack());
  s->set_start(0.0);
  s->set_stop(5.0);
  EXPECT_EQ(s->stop(), 5.0);
  EXPECT_EQ(s->sample(1.0), (std::vector<double>{0, 1, 1, 0, 0}));
  EXPECT_EQ(s.repr(), "clip((step(0) >> 1) - (step(0) >> 3), 0.0, 5.0)");
}

TEST(Stack, WaveformsOutliveTheThreadsThatMadeAndDroppedThem) {
  // Nodes come from memory the making thread keeps for reuse; they may be
  // read and dropped anywhere, also after that thread has ended.
  std::vector<wf::Wave> made;
  // join() finishes the building thread before the waves are read here.
  std::thread([&] {
    for (int k = 0; k < 2000; ++k) made.push_back((Value(k) * wf::square(1.0)) >> Value(k));
  }).join();
  // Term k is k times a width-1 square centred at k, so its value at t=k is k.
  for (int k = 0; k < 2000; k += 97) EXPECT_EQ(made[k](k), k) << k;
  // A second thread drops the last 1,000 waves and then ends.
  std::thread([&] { made.erase(made.begin() + 1000, made.end()); }).join();
  // New waves are made here after both threads have ended; those built earlier must still read
  // correctly afterwards.
  for (int round = 0; round < 3; ++round) {
    std::vector<wf::Wave> local;
    for (int k = 0; k < 2000; ++k) local.push_back(wf::step(Value(0)) >> Value(k));
    EXPECT_EQ(local[1999](2000.0), 1.0);
  }
  // made[999] is the last one that was kept, and it must still be intact.
  EXPECT_EQ(made[999](999), 999);
}

namespace {

// Snaps to a quarter: moves most of the breakpoints below.
double to_quarter(double t) { return std::round(t * 4) / 4; }
// The identity leaves every breakpoint where it is, so nothing is moved.
double unchanged(double t) { return t; }
// Turns every list round: never ascending.
double reversed(double t) { return -t; }
// Moves what lies before 1 to after 2: a term there may end up last.
double leap(double t) { return t < 1 ? t + 2 : t; }

// The long way round: simplify, then every term's breakpoints through
// `snap` and back with set_wlist (a stack kept as it is when none moved).
wf::Wave simplified_then_snapped(const wf::Wave& w, double (*snap)(double)) {
  // Without a stack there is a single breakpoint list, snapped through set_bounds. That call can
  // throw when the snap breaks the ascending order.
  wf::Wave out = w->simplify();
  if (!out->is_stack()) {
    std::vector<double> b = out->bounds();
    for (double& t : b) t = snap(t);
    out->set_bounds(std::move(b));
    return out;
  }
  auto entries = out->wlist();
  bool moved = false;
  for (auto& e : entries)
    for (double& t : e.bounds) {
      // moved is checked before t is overwritten, so it records whether any breakpoint changed.
      moved = moved || snap(t) != t;
      t = snap(t);
    }
  // Nothing is reassigned when no breakpoint moved.
  if (moved) out->set_wlist(std::move(entries));
  return out;
}

std::vector<std::vector<double>> bounds_of(const wf::Wave& w) {
  std::vector<std::vector<double>> out;
  // A plain wave gives one list; a stack gives one list per term.
  if (!w->is_stack()) return {w->bounds()};
  for (const auto& e : w->wlist()) out.push_back(e.bounds);
  return out;
}

}  // namespace

// simplify_snapped must match the long way for each case and snap. When leap makes breakpoints
// descend, as with 0.5..1.6 becoming 2.5..1.6, the long way throws, and simplify_snapped must
// refuse with the same message.
TEST(Stack, SimplifySnappedAgreesWithSimplifyingThenSnapping) {
  const auto pulse = [](double width, double at) { return wf::square(width) >> Value(at); };
  struct Case {
    const char* name;
    std::function<wf::Wave()> make;
  };
  const std::vector<Case> cases = {
      {"two terms that move", [&] { return pulse(1.1, 1.05) + pulse(0.9, 3.3); }},
      {"terms already on the grid", [&] { return pulse(1.0, 1.0) + pulse(0.5, 3.25); }},
      {"empty terms dropped", [&] { return pulse(1.1, 1.05) + wf::zero() + pulse(0.9, 3.3); }},
      {"one term left", [&] { return pulse(1.1, 1.05) + wf::zero(); }},
      {"no term left", [&] { return wf::zero() + wf::zero(); }},
      {"a term with inner knots", [&] { return ((wf::step(0.1) >> Value(1.1)) - (wf::step(0) >> Value(2.2))) * wf::cos(Value(3.0)) + pulse(1, 4.1); }},
      {"a term already clipped", [&] { return wf::clip(pulse(2, 1.0), Value(0.3), Value(1.3)) + pulse(1, 4.1); }},
      {"an infinite term", [&] { return (wf::step(0) >> Value(0.4)) + pulse(1, 2.1); }},
      {"terms that change places", [&] { return pulse(0.2, 0.5) + pulse(0.5, 1.5); }},
      {"a windowed stack", [&] {
         wf::Wave s = pulse(1.1, 1.05) + pulse(0.9, 3.3);
         s->set_start(0.1);
         s->set_stop(4.1);
         return s;
       }},
  };
  for (const auto& c : cases) {
    for (auto snap : {&to_quarter, &unchanged, &leap}) {
      // A fresh source for each snap keeps one run from affecting the next.
      const wf::Wave source = c.make();
      const std::string before = source.repr();
      std::optional<wf::Wave> long_way;
      try {
        long_way = simplified_then_snapped(source, snap);
      } catch (const base::ValueError&) {
        expect_error<base::ValueError>([&] { source->simplify_snapped(snap); }, "bounds must be ascending times");
        continue;
      }
      const wf::Wave& want = *long_way;
      const wf::Wave got = source->simplify_snapped(snap);
      // The result is a new wave, and the source's printed form is unchanged.
      EXPECT_NE(got.ptr(), source.ptr()) << c.name;
      EXPECT_EQ(source.repr(), before) << c.name;  // the source stays as it was
      EXPECT_EQ(got->is_stack(), want->is_stack()) << c.name;
      EXPECT_EQ(got.repr(), want.repr()) << c.name;
      EXPECT_EQ(bounds_of(got), bounds_of(want)) << c.name;
      // Sampling at 8 per second over 0 to 6 compares their values as well as their forms.
      EXPECT_EQ(got->sample(8.0, 0.0, 6.0), want->sample(8.0, 0.0, 6.0)) << c.name;
    }
  }
}

// snap_wlist must match taking wlist, snapping it and calling set_wlist. With only_if_moved set,
// set_wlist is skipped when nothing moved.
TEST(Stack, SnapWlistAgreesWithWlistAndSetWlist) {
  for (const bool only_if_moved : {false, true}) {
    for (auto snap : {&to_quarter, &unchanged}) {
      const auto make = [] {
        wf::Wave s = (wf::square(2.0) >> Value(1.15)) + (wf::square(0.2) >> Value(1.05));
        auto entries = s->wlist();
        // The first term gets an inner breakpoint. to_quarter turns 0.15, 1.0, 2.1 into 0.25, 1.0,
        // 2.0.
        entries[0].bounds = {0.15, 1.0, 2.1};  // assigned breakpoints are snapped as given
        s->set_wlist(entries);
        return s;
      };
      const wf::Wave want = make();
      auto entries = want->wlist();
      bool moved = false;
      for (auto& e : entries)
        for (double& t : e.bounds) {
          moved = moved || snap(t) != t;
          t = snap(t);
        }
      if (moved || !only_if_moved) want->set_wlist(std::move(entries));
      const wf::Wave got = make();
      got->snap_wlist(snap, only_if_moved);
      EXPECT_EQ(got.repr(), want.repr()) << only_if_moved;
      EXPECT_EQ(bounds_of(got), bounds_of(want)) << only_if_moved;
    }
  }
}

// reversed makes every list descend. snap_wlist must then throw and leave the form and the
// breakpoints exactly as they were. simplify_snapped must refuse as well. A plain waveform has no
// wlist to snap.
TEST(Stack, SnappingIntoBreakpointsOutOfOrderIsRefusedAndChangesNothing) {
  const wf::Wave s = (wf::square(1.0) >> Value(1)) + (wf::square(1.0) >> Value(3));
  const std::string before = s.repr();
  const auto bounds = bounds_of(s);
  expect_error<base::ValueError>([&] { s->snap_wlist(&reversed, true); }, "bounds must be ascending times");
  EXPECT_EQ(s.repr(), before);
  EXPECT_EQ(bounds_of(s), bounds);
  expect_error<base::ValueError>([&] { s->simplify_snapped(&reversed); }, "bounds must be ascending times");
  expect_error<base::AttributeError>([&] { wf::square(1.0)->snap_wlist(&unchanged, true); },
                                     "'Waveform' object has no attribute 'wlist'");
}
