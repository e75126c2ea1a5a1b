// The least readout duration and rate of a line's record window answer
// every set of inputs as they answer it alone, whatever was asked before on
// the thread (record_window.hpp; the points of a sweep ask the same, and the
// answer is kept for them).
#include "platform/razud/record_window.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using platform::razud::least_readout_duration;
using platform::razud::least_readout_rate;

struct Inputs {
  double first;  // the rate (of a duration) or the duration (of a rate)
  double lo;
  std::vector<double> tones;
};

// Each differs from the one before it in one input alone (the same bits of
// a real as another kind of zero too).
const std::vector<Inputs> kCases = {
    {1e9, 6e9, {6.1e9}},          {1e9, 6e9, {6.2e9}},           {1e9, 6.05e9, {6.2e9}},
    {5e8, 6.05e9, {6.2e9}},       {5e8, 6.05e9, {6.2e9, 5.9e9}}, {5e8, 6.05e9, {6.2e9}},
    {2e-6, 6e9, {6.1e9}},         {1e-6, 6e9, {6.1e9}},          {1e-6, 6e9, {6.1e9, 6.3e9}},
    {1e-6, 0.0, {1e8}},           {1e-6, -0.0, {1e8}},
};

// What each function answers for `c` on a thread that asked nothing before.
template <class F>
double alone(F f, const Inputs& c) {
  double out = 0;
  std::thread([&] { out = f(c.first, c.lo, c.tones); }).join();
  return out;
}

TEST(RecordWindowSearch, AnswersEveryInputAsItAnswersItAlone) {
  const auto duration = [](double rate, double lo, const std::vector<double>& tones) {
    return least_readout_duration(rate, lo, tones);
  };
  const auto rate = [](double d, double lo, const std::vector<double>& tones) {
    return least_readout_rate(d, lo, tones);
  };
  // Each asked twice in a row, then the next.
  for (const Inputs& c : kCases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " lo " << c.lo << " tones " << c.tones.size());
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(duration(c.first, c.lo, c.tones)),
                std::bit_cast<std::uint64_t>(alone(duration, c)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(rate(c.first, c.lo, c.tones)),
                std::bit_cast<std::uint64_t>(alone(rate, c)));
    }
  }
}

}  // namespace
