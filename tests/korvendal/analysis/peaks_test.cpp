/*
 * Tests find_peaks, which returns the indices of local maxima in a sequence of doubles. Options
 * can filter the result by a minimum height and by a minimum distance in samples, where a taller
 * peak wins over a nearby lower one.
 */
#include "korvendal/analysis/peaks.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"

namespace ka = korvendal::analysis;
using Idx = std::vector<std::size_t>;

TEST(FindPeaks, LocalMaxima) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> x;
    Idx want;
  } cases[] = {
      {"single", {0, 1, 0}, {1}},
      {"ends are never peaks", {5, 1, 2, 1, 5}, {2}},
      {"flat top counts once at its middle", {0, 2, 2, 2, 0}, {2}},
      {"even flat top takes the left middle", {0, 2, 2, 2, 2, 0}, {2}},
      {"plateau that only rises is no peak", {0, 1, 1, 2}, {}},
      {"shoulder is no peak", {0, 2, 2, 3, 0}, {3}},
      {"too short", {1, 2}, {}},
      {"empty", {}, {}},
      {"NaN is no peak", {0, nan, 0, 1, 0}, {3}},
  };
  // The case name is attached so that a failure names the case.
  for (const Case& c : cases) EXPECT_EQ(ka::find_peaks(c.x), c.want) << c.name;
}

TEST(FindPeaks, HeightAndDistance) {
  std::vector<double> x(200, 0.0);
  x[40] = 5;
  x[70] = 3;   // 30 samples from the higher one: dropped
  x[120] = 3;  // 50 samples from x[70] but x[70] is gone; 80 from x[40]
  x[170] = 0.5;
  EXPECT_EQ(ka::find_peaks(x, {.height = 1.0}), (Idx{40, 70, 120}));
  EXPECT_EQ(ka::find_peaks(x, {.height = 1.0, .distance = 50.0}), (Idx{40, 120}));
  // Exactly the distance apart: both stay.
  std::vector<double> y(200, 0.0);
  y[40] = 5;
  y[90] = 3;
  EXPECT_EQ(ka::find_peaks(y, {.height = 1.0, .distance = 50.0}), (Idx{40, 90}));
  // A fractional distance is rounded up.
  EXPECT_EQ(ka::find_peaks(y, {.distance = 49.5}), (Idx{40, 90}));
  EXPECT_EQ(ka::find_peaks(y, {.distance = 50.5}), (Idx{40}));
  // A distance below 1 is refused rather than rounded up.
  EXPECT_THROW(ka::find_peaks(y, {.distance = 0.5}), base::ValueError);
}
