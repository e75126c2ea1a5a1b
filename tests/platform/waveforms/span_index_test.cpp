// The index of a sum's terms by support, and what it buys: sampling a sum
// of many terms stretch by stretch visits each term only over its own
// stretches, so the cost is linear in terms plus samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "platform/waveforms/span_index.hpp"
#include "platform/waveforms/waveform.hpp"
#include "platform/waveforms/waveform_detail.hpp"
#include "support/processes.hpp"

namespace wf = platform::waveforms;
using base::Value;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::size_t> meeting(const wf::detail::SpanIndex& index, double lo, double hi) {
  std::vector<std::size_t> out;
  index.for_each_meeting(lo, hi, [&](std::size_t i) { out.push_back(i); });
  return out;
}

std::vector<std::size_t> brute_force(const std::vector<wf::Support>& s, double lo, double hi) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!s[i].empty() && s[i].start <= hi && s[i].stop > lo) out.push_back(i);
  return out;
}

}  // namespace

TEST(SpanIndex, FindsExactlyTheTermsMeetingAStretch) {
  // Short pulses, a few long ones (one without end) and empty ones last,
  // sorted by start as a sum keeps them.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<wf::Support> s;
  for (int k = 0; k < 300; ++k) s.push_back({u(rng), 0});
  for (auto& x : s) x.stop = x.start + (static_cast<int>(x.start * 7) % 13 == 0 ? 40.0 : 0.5);
  s.push_back({-kInf, kInf});
  s.push_back({3.0, kInf});
  std::sort(s.begin(), s.end(), [](const wf::Support& a, const wf::Support& b) { return a.start < b.start; });
  s.push_back({5.0, 5.0});
  s.push_back({});
  const wf::detail::SpanIndex index(s);
  for (int q = 0; q < 500; ++q) {
    const double lo = u(rng) - 10, hi = lo + (q % 5 == 0 ? 0.0 : u(rng) / 10);
    ASSERT_EQ(meeting(index, lo, hi), brute_force(s, lo, hi)) << lo << " " << hi;
  }
  // The ends: a stretch touching a start meets it, one touching a stop does not.
  const std::vector<wf::Support> two{{1.0, 2.0}, {2.0, 3.0}};
  const wf::detail::SpanIndex small(two);
  EXPECT_EQ(meeting(small, 2.0, 2.0), (std::vector<std::size_t>{1}));
  EXPECT_EQ(meeting(small, 0.0, 1.0), (std::vector<std::size_t>{0}));
  EXPECT_EQ(meeting(small, 3.0, 9.0), (std::vector<std::size_t>{}));
  EXPECT_EQ(meeting(wf::detail::SpanIndex{}, -kInf, kInf), (std::vector<std::size_t>{}));
}

TEST(SpanIndex, ManyTermsSampleAlikeThroughTheIndexAndTermByTerm) {
  // A stack and a windowed sum (no stack) of 200 pulses over a constant
  // bias: every sample equals the sum of its terms' values.
  const wf::Wave channel = wf::stack();
  std::vector<wf::Wave> terms;
  terms.push_back(Value(0.05) * wf::step(0));
  for (int k = 0; k < 200; ++k)
    terms.push_back(Value(0.1 + 0.001 * k) * (wf::cosPulse(2e-08, Value(k % 3 * 1e-08)) >> Value(1e-08 + k * 3e-08)));
  for (const auto& t : terms) channel->add(t);
  const wf::Wave clipped = wf::clip(channel, Value(0.0), Value(7e-06));
  ASSERT_FALSE(clipped->is_stack());
  const std::vector<double> a = channel->sample(2e9, 0.0, 7e-06);
  const std::vector<double> b = clipped->sample(2e9, 0.0, 7e-06);
  ASSERT_EQ(a.size(), 14000u);
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double t = static_cast<double>(k) / 2e9;
    double want = 0;
    for (const auto& term : terms) want += term(t);
    ASSERT_NEAR(a[k], want, 1e-12) << t;
    ASSERT_NEAR(b[k], want, 1e-12) << t;
  }
}

namespace {

// The processor time this thread spends in `f`.
double thread_seconds_of(const std::function<void()>& f) {
  const double t0 = test_support::thread_cpu_seconds();
  f();
  return test_support::thread_cpu_seconds() - t0;
}

// Samples `pulses` pulses of one channel pulse by pulse, as the instruments
// check a channel's full scale, through a stack and through a windowed sum:
// the least processor time of three runs, each on a channel of its own.
double pulse_by_pulse_seconds(int pulses) {
  double least = kInf;
  for (int run = 0; run < 3; ++run) {
    const wf::Wave channel = wf::stack();
    const wf::Wave pulse = Value(0.5) * wf::cosPulse(2e-08);
    for (int k = 0; k < pulses; ++k) channel->add(pulse >> Value(1e-08 + k * 2e-08));
    const wf::Wave sum = wf::clip(channel, Value(0.0), Value(pulses * 2e-08));
    double most = 0;
    least = std::min(least, thread_seconds_of([&] {
      for (int k = 0; k < pulses; ++k) {
        for (const double x : channel->sample(2e9, k * 2e-08, (k + 1) * 2e-08)) most = std::max(most, x);
        for (const double x : sum->sample(2e9, k * 2e-08, (k + 1) * 2e-08)) most = std::max(most, x);
      }
    }));
    EXPECT_DOUBLE_EQ(most, 0.5);
  }
  return least;
}

}  // namespace

// Ten times the pulses take about ten times as long when each pulse visits
// its own terms, and a hundred times as long when each visits every term
// (at 30,000 pulses that is 9e8 visits, tens of seconds). The ratio of the
// two processor times, measured here, tells them apart however busy the
// machine and whatever the build.
TEST(SpanIndex, SamplingPulseByPulseIsLinearInThePulses) {
  const double few = pulse_by_pulse_seconds(2500);
  const double many = pulse_by_pulse_seconds(25000);
  EXPECT_LT(many, 20 * few) << few << " s of processor time for 2,500 pulses, " << many << " s for 25,000";
}
