// Drawing helpers: long traces reduced to min/max per pixel column, and
// polylines clipped to the axes box.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/plot/render_detail.hpp"

namespace {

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
