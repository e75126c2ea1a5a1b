/*
 * Tests the 1-D and per-row peak search over synthetic data: a signal that is zero except at
 * chosen indices, and an evenly spaced x axis. find_peak returns the x values and heights of the
 * peaks it keeps, and find_peak_2d returns one x/y pair of arrays for each image row. The tests
 * pin down the height floor, the minimum spacing, that integer inputs give integer outputs, and
 * which error kind each bad shape or element type raises.
 */
#include "korvendal/analysis/network_analysis.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace ka = korvendal::analysis;
using base::Array;
using base::Value;

namespace {

// Compares by printed form, for cases where a computed real such as 1e9 + 30 * 1e6 is checked
// against a literal.
std::string r(const Array& a) { return Value(a).repr(); }

// Builds a real signal of n zeros with height h placed at each index i. A later pair for the same
// index overwrites an earlier one.
Array trace_with(std::size_t n, std::vector<std::pair<std::size_t, double>> peaks) {
  std::vector<double> v(n, 0.0);
  for (auto [i, h] : peaks) v[i] = h;
  return Array::real(std::move(v));
}

// Gives n reals start, start + step, and so on. For example, axis(200, 0, 10) maps index 40 to 400
// and index 150 to 1500.
Array axis(std::size_t n, double start, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return Array::real(std::move(v));
}

}  // namespace

TEST(FindPeak, MinimumHeightOneAndDistanceFifty) {
  Array x = axis(200, 0, 10);
  // The peak at 70 lies 30 samples from the taller one at 40 and is dropped. The peak at 150 is
  // kept, so the x values are 400 and 1500.
  auto [px, py] = ka::find_peak(trace_with(200, {{40, 5}, {70, 3}, {150, 2}}), x);
  EXPECT_EQ(px, Array::real({400, 1500}));
  EXPECT_EQ(py, Array::real({5, 2}));
  // Both heights are below 1, so no peak survives and both arrays are empty.
  auto [ex, ey] = ka::find_peak(trace_with(200, {{40, 0.9}, {150, 0.5}}), x);
  EXPECT_EQ(ex.size(), 0u);
  EXPECT_EQ(ey.size(), 0u);
}

TEST(FindPeak, ElementTypesAreKept) {
  Array sig = Array::integer({0, 0, 3, 0, 0});
  Array x = Array::integer({10, 11, 12, 13, 14});
  auto [px, py] = ka::find_peak(sig, x);
  EXPECT_EQ(px, Array::integer({12}));
  EXPECT_EQ(py, Array::integer({3}));
}

TEST(FindPeak, Errors) {
  // An x axis without the peak's index.
  try {
    // The peak is at index 60, but the x axis has only 50 entries, so looking up x[60] raises the
    // IndexError checked below.
    ka::find_peak(trace_with(100, {{60, 2}}), axis(50, 0, 1));
    FAIL() << "no error";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "index 60 is out of bounds for axis 0 with size 50");
  }
  // A 2x2 signal is not one-dimensional and raises ValueError. A complex signal raises TypeError.
  EXPECT_THROW(ka::find_peak(Array::real({1, 2, 3, 4}, {2, 2}), axis(2, 0, 1)), base::ValueError);
  EXPECT_THROW(ka::find_peak(Array::complex({{0, 0}, {2, 0}, {0, 0}}), axis(3, 0, 1)),
               base::TypeError);
}

TEST(FindPeak2d, RowByRowWithTheRowsYValue) {
  // Three rows over 120 columns: one peak, none, two peaks.
  std::vector<double> img(3 * 120, 0.0);
  img[0 * 120 + 30] = 4;
  img[2 * 120 + 10] = 2;
  img[2 * 120 + 100] = 6;
  Array image = Array::real(img, {3, 120});
  // Column 30 maps to 1e9 + 30e6 = 1.03e9. Only the first three of the four y values are used, one
  // per row. Row 2's peaks are 90 columns apart, so both are kept and each pairs with -20.
  auto rows = ka::find_peak_2d(image, axis(120, 1e9, 1e6), Array::real({-30, -25, -20, 99}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(r(rows[0].x), r(Array::real({1.03e9})));
  EXPECT_EQ(rows[0].y, Array::real({-30}));
  EXPECT_EQ(rows[1].x.size(), 0u);
  EXPECT_EQ(rows[1].y.size(), 0u);
  EXPECT_EQ(rows[2].x, Array::real({1.01e9, 1.1e9}));
  EXPECT_EQ(rows[2].y, Array::real({-20, -20}));
}

TEST(FindPeak2d, IntegerXAxisMakesIntegerYValues) {
  Array image = Array::real({0, 0, 3, 0, 0}, {1, 5});
  // The row's y value 2.7 comes back as the integer 2 because the x axis is integer.
  auto rows = ka::find_peak_2d(image, Array::integer({0, 1, 2, 3, 4}), Array::real({2.7}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].y, Array::integer({2}));
}

TEST(FindPeak2d, NoRowsAndShortYAxis) {
  // An image with zero rows gives an empty result rather than an error.
  EXPECT_TRUE(ka::find_peak_2d(Array::real({}, {0, 7}), axis(7, 0, 1), Array::real({})).empty());
  Array image = Array::real(std::vector<double>(3 * 4, 0.0), {3, 4});
  try {
    // The third row has no y value, so index 2 of the two-entry y axis is out of bounds.
    ka::find_peak_2d(image, axis(4, 0, 1), Array::real({1, 2}));
    FAIL() << "no error";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "index 2 is out of bounds for axis 0 with size 2");
  }
}
