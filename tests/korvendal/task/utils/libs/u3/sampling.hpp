// Comparing two waveforms by their support and by sampling: 10^3 points over
// the support plus a hair before and after every breakpoint of either (not
// on it: two ways of computing one breakpoint may differ in the last bit).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/waveforms/waveform.hpp"

namespace u3_test {

inline void expect_same_wave(const platform::waveforms::Wave& actual, const platform::waveforms::Wave& expected,
                             double tolerance = 1e-12) {
  const auto a = actual->support(), e = expected->support();
  ASSERT_NEAR(a.start, e.start, 1e-18) << actual.repr() << " vs " << expected.repr();
  ASSERT_NEAR(a.stop, e.stop, 1e-18) << actual.repr() << " vs " << expected.repr();
  std::vector<double> times;
  if (!e.empty()) {
    for (int k = 0; k < 1000; ++k) times.push_back(e.start + (e.stop - e.start) * (k + 0.5) / 1000.0);
  }
  for (const auto& w : {actual, expected})
    for (double b : w->bounds())
      if (std::isfinite(b))
        for (double t : {b - 1e-13, b + 1e-13}) times.push_back(t);
  for (double t : times) ASSERT_NEAR(actual(t), expected(t), tolerance) << "at " << t << ": " << actual.repr();
}

}  // namespace u3_test
