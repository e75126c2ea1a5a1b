// Drawing helpers: long traces reduced to min/max per pixel column, and
// polylines clipped to the axes box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/plot/artists.hpp"
#include "platform/plot/render_detail.hpp"

namespace {

using platform::plot::DataRange;
using platform::plot::Point;
using platform::plot::Rect;
using namespace platform::plot::detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Trace, LongTraceKeepsMinAndMaxOfEachColumn) {
  std::vector<Point> points;
  for (int i = 0; i < 1000; ++i) points.push_back({i / 100.0, std::sin(i * 0.7) + (i == 417 ? 5 : 0)});
  const auto reduced = reduce_trace(points);
  EXPECT_LE(reduced.size(), 22u);  // two per column, and the two ends
  // Every column keeps its extremes, so the spike survives and nothing new appears.
  double top = -1e9;
  for (const Point& p : reduced) {
    top = std::max(top, p.y);
    EXPECT_NE(std::find(points.begin(), points.end(), p), points.end());
  }
  EXPECT_EQ(top, points[417].y);
  EXPECT_EQ(reduced.front(), points.front());
  EXPECT_EQ(reduced.back(), points.back());
  for (int column = 0; column < 10; ++column) {
    double lo = 1e9, hi = -1e9, rlo = 1e9, rhi = -1e9;
    for (const Point& p : points) {
      if (std::floor(p.x) == column) lo = std::min(lo, p.y), hi = std::max(hi, p.y);
    }
    for (const Point& p : reduced) {
      if (std::floor(p.x) == column) rlo = std::min(rlo, p.y), rhi = std::max(rhi, p.y);
    }
    EXPECT_EQ(lo, rlo) << column;
    EXPECT_EQ(hi, rhi) << column;
  }
}

TEST(Trace, GapsSurviveAndUnorderedTracesStayWhole) {
  const std::vector<Point> gapped = {{0.1, 1}, {0.2, 3}, {0.3, 2}, {kNaN, kNaN}, {0.4, 5}, {0.5, 4}};
  const auto reduced = reduce_trace(gapped);
  // Two runs of one column each: first (the lowest), highest, last; the gap; first (the highest), last.
  EXPECT_EQ(reduced.size(), 6u);
  EXPECT_EQ(reduced[1], (Point{0.2, 3}));
  EXPECT_TRUE(std::isnan(reduced[3].x));
  const std::vector<Point> back = {{0, 0}, {2, 1}, {1, 2}};
  EXPECT_EQ(reduce_trace(back), back);
}

TEST(Trace, SeriesReducedFromArraysAsThePointsWouldBe) {
  // 5,000 points over 40 pixel columns, with a spike; the identity mapping
  // (x0 0, kx 1; y0 0, ky -1) keeps data and pixels alike.
  std::vector<double> x, y;
  for (int i = 0; i < 5000; ++i) {
    x.push_back(i * 0.008);
    y.push_back(std::sin(i * 0.37) + (i == 2222 ? 7 : 0));
  }
  const platform::plot::Transform::Affine same{0, 1, 0, -1};
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    // A line: what reduce_trace keeps of the points, in the same order.
    std::vector<Point> points;
    for (std::size_t i = 0; i < x.size(); ++i) points.push_back({x[i], y[i]});
    const auto line = reduce_series(x.data(), y.data(), x.size(), false, same, checked);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, reduce_trace(points));
    // A staircase held after each point: the same as reducing its corners.
    std::vector<Point> corners;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i > 0) corners.push_back({x[i], y[i - 1]});
      corners.push_back({x[i], y[i]});
    }
    const auto steps = reduce_series(x.data(), y.data(), x.size(), true, same, checked);
    ASSERT_TRUE(steps);
    EXPECT_EQ(*steps, reduce_trace(corners));
  }
  // Unchecked, a step down or a value that is not finite leaves it to the point-by-point way.
  std::vector<double> back = x;
  back[3000] = back[2999] - 1;
  EXPECT_FALSE(reduce_series(back.data(), y.data(), back.size(), false, same));
  std::vector<double> gap = y;
  gap[100] = kNaN;
  EXPECT_FALSE(reduce_series(x.data(), gap.data(), x.size(), true, same));
  EXPECT_FALSE(reduce_series(x.data(), y.data(), x.size(), false, {0, -1, 0, -1}));  // x mapped right to left
}

TEST(Trace, ColumnEndFoundFromAGuessAsByBisection) {
  // Ascending values with runs of equals; every start, guess and bound
  // (below, between, at and above the values).
  const std::vector<double> x{0, 1, 1, 1, 2, 3, 5, 5, 8, 13, 13, 21, 34, 34, 34, 34, 55};
  const std::size_t n = x.size();
  for (std::size_t from = 0; from <= n; ++from) {
    for (std::size_t guess = from; guess <= n; ++guess) {
      for (double bound : {-1.0, 0.0, 0.5, 1.0, 4.0, 5.0, 13.0, 20.0, 34.0, 55.0, 60.0}) {
        const auto want = static_cast<std::size_t>(std::lower_bound(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(), bound) - x.begin());
        EXPECT_EQ(first_at_or_above(x.data(), from, n, bound, guess), want)
            << "from " << from << ", guess " << guess << ", bound " << bound;
      }
    }
  }
  EXPECT_EQ(first_at_or_above(x.data(), 3, n, 4.0, 0), 6u);  // a guess before `from` starts there
}

TEST(Trace, SeriesReducedFromBlockExtremesAsFromEveryPoint) {
  // Flat stretches, steps, a spike, runs of equal extremes (the first of
  // equals is kept) and noise, over columns of 1 to about 300 points.
  std::vector<double> x, y;
  for (int i = 0; i < 6000; ++i) {
    x.push_back(i * 0.01);
    const int phase = i % 1500;
    double v = phase < 700 ? 0.0 : phase < 760 ? 1.0 : phase < 900 ? std::round(std::sin(i * 0.05) * 3) : 0.25 * (i % 7);
    if (i == 3333) v = 9;
    if (i == 3334) v = -9;
    y.push_back(v);
  }
  const DataRange range = DataRange::of(x, y);
  ASSERT_TRUE(range.ascending);
  for (double kx : {150.0, 20.0, 3.3, 0.34}) {
    const platform::plot::Transform::Affine px{0.5, kx, 100, 10};
    for (bool turns : {false, true}) {
      SCOPED_TRACE(std::to_string(kx) + (turns ? " with turns" : ""));
      auto plain = reduce_series(x.data(), y.data(), x.size(), turns, px, true);
      auto summed = reduce_series(x.data(), y.data(), x.size(), turns, px, true, range.blocks.data());
      ASSERT_TRUE(plain && summed);
      EXPECT_EQ(*plain, *reduce_series(x.data(), y.data(), x.size(), turns, px, false));
      EXPECT_LE(summed->size(), plain->size());
      drop_level_runs(*plain);
      drop_level_runs(*summed);
      EXPECT_EQ(*summed, *plain);
    }
  }
}

TEST(Trace, LevelStretchesPassedOverDrawTheSame) {
  // Level stretches of many lengths between short pulses (up, down, or
  // both within a few points), sampled where x often falls on a column's
  // edge (x = i / 10 with columns whose edges the mapping rounds), reduced
  // with and without the blocks: drawn, the same points.
  std::vector<double> x, y;
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t m) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % m; };
  double level = 0.5;
  while (x.size() < 60000) {
    const std::size_t stretch = 40 + next(3000);
    for (std::size_t k = 0; k < stretch; ++k) y.push_back(level);
    const std::uint32_t kind = next(3);
    for (std::size_t k = 0; k < 1 + next(6); ++k) y.push_back(kind == 0 ? level + 1.5 : kind == 1 ? level - 1 : k % 2 ? 2.0 : -1.0);
    if (next(4) == 0) level += 0.25;
    while (x.size() < y.size()) x.push_back(static_cast<double>(x.size()) * 0.1);
  }
  const DataRange range = DataRange::of(x, y);
  ASSERT_TRUE(range.ascending);
  const struct {
    double kx, x0;
  } mappings[] = {{10.0, 0.0}, {3.0, 0.3}, {3.0, 0.1}, {7.0, 0.3}, {1.0 / 3, 1.0 / 3}, {1.0 / 3, 0.5}, {0.07, 100.25}, {0.9, -7e-9}};
  for (const auto& m : mappings) {
    const platform::plot::Transform::Affine px{m.x0, m.kx, 50, 20};
    for (bool turns : {false, true}) {
      SCOPED_TRACE(std::to_string(m.kx) + " from " + std::to_string(m.x0) + (turns ? " with turns" : ""));
      auto plain = reduce_series(x.data(), y.data(), x.size(), turns, px, true);
      auto summed = reduce_series(x.data(), y.data(), x.size(), turns, px, true, range.blocks.data());
      ASSERT_TRUE(plain && summed);
      if (m.kx > 0.3 && m.kx < 5) {
        EXPECT_LT(summed->size(), plain->size() / 2);  // the stretches were passed over
      }
      drop_level_runs(*plain);
      drop_level_runs(*summed);
      EXPECT_EQ(*summed, *plain);
    }
  }
}

TEST(Trace, LevelStretchesKeepTheirEnds) {
  struct Case {
    std::vector<Point> in, out;
  };
  const Case cases[] = {
      {{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}}, {{0, 1}, {3, 1}, {4, 2}}},
      {{{4, 1}, {3, 1}, {1, 1}, {0, 1}}, {{4, 1}, {0, 1}}},                  // right to left
      {{{0, 1}, {2, 1}, {1, 1}, {3, 1}}, {{0, 1}, {2, 1}, {1, 1}, {3, 1}}},  // turning back: kept
      {{{0, 1}, {1, 2}, {2, 1}, {3, 1}}, {{0, 1}, {1, 2}, {2, 1}, {3, 1}}},
      {{{0, 1}, {1, 1}, {kNaN, kNaN}, {2, 1}, {3, 1}, {4, 1}}, {{0, 1}, {1, 1}, {kNaN, kNaN}, {2, 1}, {4, 1}}},
      {{{0, 1}, {1, 1}}, {{0, 1}, {1, 1}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Point> points = c.in;
    drop_level_runs(points);
    ASSERT_EQ(points.size(), c.out.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_TRUE(points[i] == c.out[i] || (std::isnan(points[i].x) && std::isnan(c.out[i].x))) << i;
    }
  }
}

TEST(Trace, ClipKeepsThePartsInsideTheBox) {
  const Rect box{0, 0, 10, 10};
  const auto pieces = clip_polyline({{-5, 5}, {5, 5}, {5, 15}, {7, 15}, {7, 5}, {kNaN, 0}, {1, 1}, {2, 2}}, box);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (std::vector<Point>{{0, 5}, {5, 5}, {5, 10}}));
  EXPECT_EQ(pieces[1], (std::vector<Point>{{7, 10}, {7, 5}}));
  EXPECT_EQ(pieces[2], (std::vector<Point>{{1, 1}, {2, 2}}));
  EXPECT_TRUE(clip_polyline({{-1e300, 20}, {1e300, 20}}, box).empty());
  const auto huge = clip_polyline({{-1e300, 5}, {1e300, 5}}, box);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0], (std::vector<Point>{{0, 5}, {10, 5}}));
}

}  // namespace
