// The scene model: golden JSON of the shared scenes, axes rectangles and the
// data-to-pixel mapping as numbers, automatic limits, histogram bins, and
// the errors of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "platform/plot/scene.hpp"
#include "platform/plot/layout_detail.hpp"
#include "platform/plot/range_detail.hpp"
#include "scenes.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace {

using namespace platform::plot;
using test_support::expect_error;

// Quiet NaN and infinity stand in the cases below for the non-finite input that ranges, bins and
// checks must skip, flag or reject.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// At the default 6.4 x 4.8 inches and 100 dpi the layout is 640 x 480 pixels, the numbers the
// Layout tests below are built from.
std::unique_ptr<Figure> figure(double w = 6.4, double h = 4.8) { return std::make_unique<Figure>(1, FigureOptions{w, h, 100}); }

// Boxes come from fractions such as 496 / 2.2 that are not exact in binary, so each of the four
// sides is compared within 1e-9 and not for equality.
void expect_rect(const Rect& r, double x, double y, double w, double h) {
  EXPECT_NEAR(r.x, x, 1e-9);
  EXPECT_NEAR(r.y, y, 1e-9);
  EXPECT_NEAR(r.width, w, 1e-9);
  EXPECT_NEAR(r.height, h, 1e-9);
}

// Each shared scene's to_json output must match its stored file under platform/plot/golden, named
// after the scene; SCOPED_TRACE names the scene that differs.
TEST(Scene, GoldenJsonOfEveryScene) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    test_support::expect_golden("platform/plot/golden/" + scene.name + ".json", scene.make()->to_json());
  }
}

TEST(Layout, SubplotBoxesFollowTheGridSettings) {
  auto fig = figure();
  Axes& whole = fig->add_subplot(111);
  Axes& left = fig->add_subplot(121);
  Axes& right = fig->add_subplot(122);
  AxesGrid grid = fig->add_grid(2, 3);
  const FigureLayout l = fig->layout();
  // 6.4 inches times 100 dpi gives 640, and 4.8 times 100 gives 480.
  EXPECT_EQ(l.width, 640);
  EXPECT_EQ(l.height, 480);
  // left .125, right .9, bottom .11, top .88, gaps .2 of a cell.
  expect_rect(l.axes[whole.index()].box, 80, 57.6, 496, 369.6);
  // One row of two cells with a gap of 0.2 cell between them spans 2.2 cell widths, so each cell
  // is 496 / 2.2 wide and the right one starts 1.2 cells after the left edge.
  const double half = 496 / 2.2;
  expect_rect(l.axes[left.index()].box, 80, 57.6, half, 369.6);
  expect_rect(l.axes[right.index()].box, 80 + 1.2 * half, 57.6, half, 369.6);
  // Three columns and two gaps make 3.4 cell widths; two rows and one gap make 2.2 cell heights.
  const double cw = 496 / 3.4, ch = 369.6 / 2.2;
  // Pixel y grows downward, so row 1, the lower row, starts 1.2 cell heights below the top of the
  // grid at 57.6.
  expect_rect(l.axes[grid(1, 2).index()].box, 80 + 2 * 1.2 * cw, 57.6 + 1.2 * ch, cw, ch);
}

TEST(Layout, DataToPixelMapping) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  // x 0 to 10 over pixels 80 to 576 gives 49.6 pixels a unit; y -1 to 1 runs from the box bottom
  // 427.2 up to its top 57.6.
  ax.set_xlim(0, 10);
  ax.set_ylim(-1, 1);
  const Transform t = fig->layout().axes[0].transform;
  const struct {
    double x, y, px, py;
  } cases[] = {{0, -1, 80, 427.2}, {10, 1, 576, 57.6}, {5, 0, 328, 242.4}, {2.5, 0.5, 204, 149.99999999999997}};
  for (const auto& c : cases) {
    const Point p = t.to_pixel(c.x, c.y);
    EXPECT_NEAR(p.x, c.px, 1e-9) << c.x;
    EXPECT_NEAR(p.y, c.py, 1e-9) << c.y;
  }
  // axes_to_pixel takes fractions of the box, so (1, 1) lands on the top-right corner, the same
  // pixel as the data point (10, 1).
  const Point corner = t.axes_to_pixel(1, 1);
  EXPECT_NEAR(corner.x, 576, 1e-9);
  EXPECT_NEAR(corner.y, 57.6, 1e-9);
}

TEST(Layout, EqualAspectImageShrinksTheBoxAndInvertsY) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  // Three rows of four values with the default equal aspect.
  ax.imshow(Matrix{3, 4, std::vector<double>(12, 1.0)});
  const AxesLayout a = fig->layout().axes[0];
  // Each value is centred on its index, so the four columns span -0.5 to 3.5; y runs from 2.5 down
  // to -0.5 so that row 0 is drawn at the top.
  EXPECT_EQ(a.transform.x, (Limits{-0.5, 3.5}));
  EXPECT_EQ(a.transform.y, (Limits{2.5, -0.5}));
  // 496 x 369.6 is wider than 4:3, so the width shrinks to 369.6 * 4 / 3, centred.
  expect_rect(a.box, 80 + (496 - 492.8) / 2, 57.6, 492.8, 369.6);
  const Point row0 = a.transform.to_pixel(0, 0);
  // y = 0 lies 0.5 of the 3 row units below the top limit of -0.5, one sixth of the height: 57.6 +
  // 61.6.
  EXPECT_NEAR(row0.y, 57.6 + 369.6 / 6, 1e-9);  // row 0 in the top third
}

TEST(Layout, ColorbarTakesRoomBesideItsAxes) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  // Auto aspect keeps the box at its full size, so only the colour bar's share changes it.
  const Image& im = ax.imshow(Matrix{2, 2, {0, 1, 2, 3}}, {.aspect = Aspect::Auto});
  fig->colorbar(im, ax);
  const FigureLayout l = fig->layout();
  // The axes keep 0.85 of the width; a gap of 0.05 and a bar of 0.05 follow to its right, with the
  // full height.
  expect_rect(l.axes[0].box, 80, 57.6, 496 * 0.85, 369.6);
  expect_rect(l.colorbars[0].box, 80 + 496 * 0.85 + 496 * 0.05, 57.6, 496 * 0.05, 369.6);
  // The bar's value axis spans the image's smallest and largest values, 0 to 3.
  EXPECT_EQ(l.colorbars[0].transform.y, (Limits{0, 3}));
}

TEST(Layout, TightLayoutKeepsDecorationsApartAndInside) {
  // The test relies on the 2 x 3 grid scene being the last one in scenes(); the ASSERT stops it
  // cleanly if that order changes.
  const auto& grid = plot_test::scenes().back();
  ASSERT_EQ(grid.name, "grid_2x3");
  auto fig = grid.make();
  const FigureLayout l = fig->layout();
  // Text and padding are measured in points; k turns them into pixels at the figure's dpi.
  const double k = px_per_pt(fig->dpi());
  for (std::size_t i = 0; i < l.axes.size(); ++i) {
    const Rect& b = l.axes[i].box;
    // Room a y axis needs on its left: tick length, tick pad, the widest tick label at 10 points,
    // the label pad, and the height of the y label, which stands rotated beside the ticks.
    const double ylabels = (detail::kTickLength + detail::kTickPad +
                            detail::widest_label(l.axes[i].yticks.labels, 10, 0) + detail::kLabelPad +
                            text_extent("y", 10).height) * k;
    // Room a panel title needs above the box: its pad plus the height of a 12-point title line.
    const double title = (detail::kTitlePad + text_extent("panel 0", 12).height) * k;
    EXPECT_GE(b.x - ylabels, 0) << i;
    EXPECT_LE(b.right(), l.width) << i;
    EXPECT_GE(b.y - title, 0) << i;
    // Cells 0, 1, 3 and 4 have a right neighbour at i + 1, whose tick labels must not reach into
    // this box.
    if (i % 3 != 2) {
      EXPECT_GE(l.axes[i + 1].box.x - ylabels, b.right()) << i;
    }
    // Cells 0 to 2 form the top row; the cell at i + 3 below must keep its title clear of this
    // box's bottom.
    if (i < 3) {
      EXPECT_GE(l.axes[i + 3].box.y - title, b.bottom()) << i;
    }
  }
  // Below the suptitle, which hangs from 0.995 of the height.
  EXPECT_GE(l.axes[0].box.y - (detail::kTitlePad + text_extent("panel 0", 12).height) * k,
            0.005 * l.height + text_extent("CZ_['Q0', 'Q1'] id=12", 12).height * k);
}

TEST(Limits, AutomaticLimitsFollowTheArtists) {
  auto fig = figure();
  Axes& line = fig->add_subplot(221);
  // Without set limits each side gets a margin of 5% of the data span: x 0 to 10 gives -0.5 to
  // 10.5, y -1 to 1 gives -1.1 to 1.1.
  line.plot({0, 10}, {-1, 1});
  EXPECT_EQ(line.xlim(), (Limits{-0.5, 10.5}));
  EXPECT_EQ(line.ylim(), (Limits{-1.1, 1.1}));

  Axes& hist = fig->add_subplot(222);
  hist.hist({0, 0, 1}, {.bins = 2});
  // Two bins over 0 to 1 count 2 and 1; the top gets 0.1 of margin but the bottom stays at 0,
  // where the bars stand.
  EXPECT_EQ(hist.ylim(), (Limits{0, 2.1}));  // sticky at zero
  EXPECT_EQ(hist.xlim(), (Limits{-0.05, 1.05}));

  Axes& empty = fig->add_subplot(223);
  // An axes with nothing in it shows 0 to 1.
  EXPECT_EQ(empty.xlim(), (Limits{0, 1}));
  empty.scatter({3}, {0});
  // A single x of 3 has no span; it widens by 0.15 on each side. A single y of 0 becomes -1 to 1.
  EXPECT_EQ(empty.xlim(), (Limits{2.85, 3.15}));
  EXPECT_EQ(empty.ylim(), (Limits{-1, 1}));

  Axes& given = fig->add_subplot(224);
  given.plot({0, 1}, {0, 1});
  // Limits set by hand are kept as given, reversed order included, and mark that side as given
  // while the other stays automatic.
  given.set_xlim(5, -5);
  EXPECT_EQ(given.xlim(), (Limits{5, -5}));
  EXPECT_TRUE(given.xlim_given());
  EXPECT_FALSE(given.ylim_given());
}

TEST(Artists, HistogramBinsAreEqualWithTheLastClosed) {
  const struct {
    std::vector<double> values;
    int bins;
    double lo, hi;
    std::vector<std::int64_t> counts;
  } cases[] = {
      {{0, 0.25, 0.5, 0.75, 1.0}, 4, 0, 1, {1, 1, 1, 2}},
      {{-0.1, 1.1, kNaN, kInf, -kInf}, 4, 0, 1, {0, 0, 0, 0}},
      {{0.2499999999, 0.25}, 4, 0, 1, {1, 1, 0, 0}},
      {{0.35}, 30, 0, 0.3, std::vector<std::int64_t>(30, 0)},
      {{0.3, 0.0, 0.1, 0.2}, 30, 0, 0.3, [] {
         std::vector<std::int64_t> c(30, 0);
         c[0] = c[10] = c[20] = c[29] = 1;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    const Binned b = bin_values(c.values, c.bins, c.lo, c.hi);
    EXPECT_EQ(b.counts, c.counts);
    // There is always one more edge than bins, and the outer edges equal lo and hi exactly, not a
    // sum of steps.
    ASSERT_EQ(b.edges.size(), static_cast<std::size_t>(c.bins) + 1);
    EXPECT_EQ(b.edges.front(), c.lo);
    EXPECT_EQ(b.edges.back(), c.hi);
  }
}

TEST(Artists, HistogramReturnsItsCountsAndTakesTheDataRangeByDefault) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  // The range comes from the finite values, 1 to 3, so the edges are 1, 2, 3; the NaN is not
  // counted, and 2, 2, 3 fall into the closed last bin.
  const Histogram& h = ax.hist({1, 2, 2, 3, kNaN}, {.bins = 2});
  EXPECT_EQ(h.edges, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(h.counts, (std::vector<std::int64_t>{1, 3}));
  const Histogram& single = ax.hist({5, 5}, {.bins = 1});
  // Two equal values have no span, so a single bin spreads 0.5 on each side of 5.
  EXPECT_EQ(single.edges, (std::vector<double>{4.5, 5.5}));
  // The second histogram on the same axes takes the next colour of the cycle.
  EXPECT_EQ(single.color, cycle_color(1));  // the cycle moves on
}

TEST(Artists, ScatterFillsThroughTheColourMapAndLeavesNaNUnfilled) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  const Scatter& s = ax.scatter({0, 1, 2, 3}, {0, 0, 0, 0},
                                {.values = std::vector<double>{0, kNaN, 10, 20}, .cmap = "viridis", .vmax = 10, .alpha = 0.5});
  EXPECT_EQ(s.fill_at(0), Colormap::named("viridis").at(0).with_alpha(0.5));
  EXPECT_EQ(s.fill_at(1), std::nullopt);
  EXPECT_EQ(s.fill_at(2), Colormap::named("viridis").at(1).with_alpha(0.5));
  // 20 is above vmax and is clipped to the colour at 1, the same as 10.
  EXPECT_EQ(s.fill_at(3), s.fill_at(2));  // beyond the limit: clipped
}

TEST(Artists, DataRangeOfTheFiniteValuesAndWhetherXAscends) {
  struct Case {
    std::vector<double> values;
    double lo, hi;
    bool ascending;  // as x, with finite y values beside it
  };
  // Only finite x values count towards the range. With none, lo is +inf and hi is -inf, so an
  // empty range is recognisable; a trace is ascending only if every x is finite and none is
  // smaller than the one before, ties allowed.
  for (const Case& c : {Case{{3, -1, 2, 7, 0.5}, -1, 7, false}, Case{{kNaN, 4, kNaN}, 4, 4, false},
                        Case{{1, kInf, -2, -kInf, kNaN, 5}, -2, 5, false}, Case{{kNaN, kInf}, kInf, -kInf, false},
                        Case{{}, kInf, -kInf, false}, Case{{2, 9, 1, 8, 3, 0, 4, 6, 5}, 0, 9, false},
                        Case{{0, 1, 1, 2, 3, 5, 8}, 0, 8, true}, Case{{0, 1, 2, 3, 4, 5, 4}, 0, 5, false},
                        Case{{1, 0, 2, 3, 4, 5}, 0, 5, false}, Case{{0, 1, 2, kNaN, 4, 5}, 0, 5, false},
                        Case{{0, 1, 2, 3, kInf}, 0, 3, false}, Case{{7}, 7, 7, true}}) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    // y is all 1.0 here, so only x decides each case.
    const DataRange r = DataRange::of(c.values, std::vector<double>(c.values.size(), 1.0));
    EXPECT_EQ(r.xlo, c.lo);
    EXPECT_EQ(r.xhi, c.hi);
    EXPECT_EQ(r.ascending, c.ascending);
  }
  // A value of y that is not finite makes the trace one to check point by point.
  EXPECT_FALSE(DataRange::of({0, 1, 2, 3}, {0, kNaN, 0, 0}).ascending);
  EXPECT_FALSE(DataRange::of({0, 1, 2, 3}, {0, 0, 0, -kInf}).ascending);
  // yhi ignores the NaN and takes the largest finite y, 5.
  EXPECT_EQ(DataRange::of({0, 1, 2, 3}, {0, 5, kNaN, -2}).yhi, 5);
}

void expect_same_range(const DataRange& got, const DataRange& want) {
  EXPECT_EQ(got.xlo, want.xlo);
  EXPECT_EQ(got.xhi, want.xhi);
  EXPECT_EQ(got.ylo, want.ylo);
  EXPECT_EQ(got.yhi, want.yhi);
  EXPECT_EQ(got.ascending, want.ascending);
  EXPECT_EQ(got.points, want.points);
  // ASSERT on the count first, so the loop below never indexes past the shorter list of blocks.
  ASSERT_EQ(got.blocks.size(), want.blocks.size());
  for (std::size_t b = 0; b < got.blocks.size(); ++b) {
    EXPECT_EQ(got.blocks[b].lo, want.blocks[b].lo) << "block " << b;
    EXPECT_EQ(got.blocks[b].hi, want.blocks[b].hi) << "block " << b;
  }
}

TEST(Artists, DataRangeHoldsTheExtremesOfEachBlockOfAnAscendingTrace) {
  constexpr std::size_t kBlock = DataRange::kBlock;
  // The sizes sit on both sides of a block edge, plus several full blocks and a partial last one.
  for (std::size_t n : {std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock + 7}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Integer division repeats each x three times, so ties must still count as ascending.
      x[i] = static_cast<double>(i / 3);  // ties are ascending too
      y[i] = std::sin(0.7 * static_cast<double>(i)) * static_cast<double>(i % 11);
    }
    const DataRange r = DataRange::of(x, y);
    ASSERT_TRUE(r.ascending);
    EXPECT_EQ(r.points, n);
    // Blocks round up: kBlock + 1 points give two blocks, the second holding one point.
    ASSERT_EQ(r.blocks.size(), (n + kBlock - 1) / kBlock);
    for (std::size_t b = 0; b < r.blocks.size(); ++b) {
      const auto first = y.begin() + static_cast<std::ptrdiff_t>(b * kBlock);
      // The last block stops at n, so a partial block only holds the points that exist.
      const auto last = y.begin() + static_cast<std::ptrdiff_t>(std::min(n, (b + 1) * kBlock));
      EXPECT_EQ(r.blocks[b].lo, *std::min_element(first, last)) << b;
      EXPECT_EQ(r.blocks[b].hi, *std::max_element(first, last)) << b;
    }
    EXPECT_EQ(r.ylo, *std::min_element(y.begin(), y.end()));
    EXPECT_EQ(r.yhi, *std::max_element(y.begin(), y.end()));
  }
  // Only an ascending trace keeps its blocks.
  EXPECT_TRUE(DataRange::of({0, 2, 1}, {0, 0, 0}).blocks.empty());
  EXPECT_TRUE(DataRange::of({0, 1, 2}, {0, kNaN, 0}).blocks.empty());
  EXPECT_TRUE(DataRange::of({}, {}).blocks.empty());
}

TEST(Artists, DataRangeBuiltRunByRunInAnyOrderIsTheRangeOfTheWhole) {
  // Traces with what the range must notice anywhere, also at a run's edge:
  // a step down, NaN and infinities in x or y; equal values and both zeros
  // throughout, and values whose sums overflow.
  constexpr std::size_t n = 3 * DataRange::kBlock + 11;
  struct Case {
    const char* name;
    std::size_t at;                 // the point changed
    std::optional<double> x, y;     // its new values
    bool ascending;
    bool huge = false;              // y +-1e308 in turn, so that sums overflow
  };
  const Case cases[] = {{"as made", 0, {}, {}, true},
                        {"a step down", 40, -1.0, {}, false},
                        {"a step down at a run's edge", 35, 0.0, {}, false},
                        {"NaN in x", 70, kNaN, {}, false},
                        {"-inf first in x", 0, -kInf, {}, false},
                        {"inf last in x", n - 1, kInf, {}, false},
                        {"NaN in y", 33, {}, kNaN, false},
                        {"inf in y", 96, {}, kInf, false},
                        {"-inf last in y", n - 1, {}, -kInf, false},
                        {"sums overflow", 0, {}, {}, true, true}};
  // Runs: all at once; in order; from the end; shuffled and of mixed sizes.
  const std::vector<std::vector<std::pair<std::size_t, std::size_t>>> splits = {
      {{0, n}},
      {{0, 5}, {5, 30}, {35, 33}, {68, n - 68}},
      {{n - 1, 1}, {60, n - 61}, {1, 59}, {0, 1}},
      {{64, 1}, {0, 64}, {65, 2}, {67, n - 67}}};
  for (const Case& c : cases) {
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Halving i before scaling repeats each x twice, so the trace ascends with ties.
      x[i] = 0.25 * static_cast<double>(i / 2);
      // Every ninth point is -0.0, and multiples of five give a zero from the factor i % 5, so the
      // range must treat equal values and zeros of either sign the same in every split.
      y[i] = i % 9 == 4 ? -0.0 : std::cos(static_cast<double>(i)) * static_cast<double>(i % 5);
      if (c.huge) y[i] = i % 2 ? -1e308 : 1e308;
    }
    if (c.x) x[c.at] = *c.x;
    if (c.y) y[c.at] = *c.y;
    const DataRange whole = DataRange::of(x, y);
    EXPECT_EQ(whole.ascending, c.ascending) << c.name;
    for (std::size_t s = 0; s < splits.size(); ++s) {
      SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(s));
      DataRange::Builder b(n);
      // Each run hands the Builder pointers to its own slice of x and y, with its start index.
      for (const auto& [at, len] : splits[s]) b.add(at, x.data() + at, y.data() + at, len);
      // finish is called on an rvalue, so the Builder is used up by it; the range must equal the
      // whole trace's in every field and block.
      expect_same_range(std::move(b).finish(), whole);
    }
  }
}

TEST(Artists, DataRangeLoopsOfBothWidthsAgree) {
  // Where the processor has the wider loops, they answer as the narrow ones
  // for values of every length up to a few blocks, with what they must
  // notice at every place: a step down, NaN, an infinity, sums that overflow.
  const detail::RangeKernels* wide = detail::wide_range_kernels();
  // wide_range_kernels returns null where the processor lacks the wider loops; the test is then
  // skipped, not failed.
  if (wide == nullptr) GTEST_SKIP() << "no wider loops on this processor";
  const detail::RangeKernels& narrow = detail::narrow_range_kernels();
  constexpr std::size_t kMax = 3 * DataRange::kBlock + 5;
  for (std::size_t n = 0; n <= kMax; ++n) {
    for (double odd : {0.0, -1.0, kNaN, kInf, -kInf, 1e308}) {
      // With n = 0 the loop still runs once at index 0, but the guard below leaves the empty
      // vector alone.
      for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); at += 7) {
        std::vector<double> v(n);
        // The plain trace rises by 0.5; the 1e308 case alternates signs instead, so any pairwise
        // sum in a loop would overflow.
        for (std::size_t i = 0; i < n; ++i) v[i] = odd == 1e308 ? (i % 2 ? -1e308 : 1e308) : 0.5 * static_cast<double>(i);
        // The 0.0 entry stands for no odd value: the ramp is kept as it is.
        if (n > 0 && odd != 1e308) v[at] = odd == 0.0 ? v[at] : odd;
        SCOPED_TRACE(std::to_string(n) + " values, " + std::to_string(odd) + " at " + std::to_string(at));
        EXPECT_EQ(wide->steps_down(v.data(), n), narrow.steps_down(v.data(), n));
        const detail::Extremes a = wide->extremes(v.data(), n), b = narrow.extremes(v.data(), n);
        EXPECT_EQ(a.lo, b.lo);
        EXPECT_EQ(a.hi, b.hi);
        EXPECT_EQ(a.nan, b.nan);
        // block_extremes only takes whole blocks, so the tail after the last full block is left
        // out of this comparison.
        const std::size_t blocks = n / DataRange::kBlock;
        std::vector<DataRange::Block> wa(blocks), na(blocks);
        const detail::Extremes c = wide->block_extremes(v.data(), blocks, wa.data());
        const detail::Extremes d = narrow.block_extremes(v.data(), blocks, na.data());
        EXPECT_EQ(c.lo, d.lo);
        EXPECT_EQ(c.hi, d.hi);
        EXPECT_EQ(c.nan, d.nan);
        for (std::size_t k = 0; k < blocks; ++k) {
          EXPECT_EQ(wa[k].lo, na[k].lo);
          EXPECT_EQ(wa[k].hi, na[k].hi);
        }
      }
    }
  }
}

// x and y of n points, ascending x, with one odd value (or none) at `at`.
struct OddCase {
  // Shown in the trace of a failing case.
  const char* name;
  // The odd value put into x or y; an empty one leaves that coordinate as made.
  std::optional<double> x, y;
  bool huge = false;  // y alternating +-1e308, whose sums overflow
};

// Built once on first use and shared by both tests that move points up.
const std::vector<OddCase>& odd_cases() {
  static const std::vector<OddCase> cases = {{"plain", {}, {}},          {"x steps down", -5.0, {}},
                                             {"x NaN", kNaN, {}},        {"x infinite", kInf, {}},
                                             {"y NaN", {}, kNaN},        {"y infinite", {}, -kInf},
                                             {"sums overflow", {}, {}, true}};
  return cases;
}

void fill_odd(std::vector<double>& x, std::vector<double>& y, const OddCase& c, std::size_t at) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The same trace as above: x ascends in pairs, y mixes values and zeros of both signs.
    x[i] = 0.25 * static_cast<double>(i / 2);
    y[i] = c.huge ? (i % 2 ? -1e308 : 1e308) : std::cos(static_cast<double>(i)) * static_cast<double>(i % 5);
  }
  // An index past the end places no odd value at all.
  if (at < x.size()) {
    if (c.x) x[at] = *c.x;
    if (c.y) y[at] = *c.y;
  }
}

// Equality bit for bit: -0.0 differs from +0.0 through signbit, and two NaNs count as equal
// because a NaN is the only value unequal to itself.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] && std::signbit(a[i]) == std::signbit(b[i])) && !(a[i] != a[i] && b[i] != b[i])) return false;
  return true;
}

TEST(Artists, DataRangeOfPointsMovedUpIsTheRangeOfTheMovedPoints) {
  // Points [at, at + len) made from those below them, the rest added as they
  // are: the same values as moving them one by one, and the same range as
  // the whole trace's, for stretches that start and end inside blocks and on
  // their edges, with an odd value in the points moved.
  constexpr std::size_t kBlock = DataRange::kBlock;
  const std::size_t n = 4 * kBlock + 5;
  for (const OddCase& c : odd_cases()) {
    for (std::size_t at : {std::size_t{1}, std::size_t{2}, kBlock - 1, kBlock, kBlock + 3}) {
      for (std::size_t len : {std::size_t{1}, kBlock - 2, kBlock, 2 * kBlock + 1, n - at - 1, n - at}) {
        // The larger lengths can run past n for the later starts; those pairs are skipped.
        if (at + len > n) continue;
        SCOPED_TRACE(std::string(c.name) + ", points " + std::to_string(at) + " to " + std::to_string(at + len));
        std::vector<double> x(n), y(n);
        // The odd value sits in the middle of the stretch, so it is among the points that are
        // moved.
        fill_odd(x, y, c, at + len / 2);
        std::vector<double> want_x = x, want_y = y;
        // From the top down, so each point is made from the original value below it before that
        // value is itself replaced; for example x[k] = (x[k - 1] - 0.5) / 1e-06.
        for (std::size_t k = at + len; k-- > at;) {
          want_x[k] = (want_x[k - 1] - 0.5) / 1e-06;
          want_y[k] = -3.0 + want_y[k - 1];
        }
        DataRange::Builder b(n);
        // Points below the stretch are added first; since at is at least 1, the point below it
        // exists.
        b.add(0, x.data(), y.data(), at);
        b.add_moved_up(at, x.data(), y.data(), len, 0.5, 1e-06, -3.0);
        b.add(at + len, x.data() + at + len, y.data() + at + len, n - at - len);
        // add_moved_up writes the moved values back into x and y, which must match the one-by-one
        // values bit for bit.
        EXPECT_TRUE(same_bits(x, want_x));
        EXPECT_TRUE(same_bits(y, want_y));
        expect_same_range(std::move(b).finish(), DataRange::of(want_x, want_y));
      }
    }
  }
  std::vector<double> v(10, 1.0);
  // Point 0 has nothing below it to be made from.
  expect_error<base::ValueError>([&] { DataRange::Builder(10).add_moved_up(0, v.data(), v.data(), 3, 0, 1, 0); },
                                 "DataRange::Builder: point 0 has no point below it to be made from");
  // 8 plus 3 points reaches 11, past the 10 the Builder was made for.
  expect_error<base::ValueError>([&] { DataRange::Builder(10).add_moved_up(8, v.data(), v.data(), 3, 0, 1, 0); },
                                 "DataRange::Builder: points 8 to 11 lie beyond the trace's 10");
}

TEST(Artists, PointsMovedUpByLoopsOfBothWidthsAgree) {
  const detail::RangeKernels* wide = detail::wide_range_kernels();
  if (wide == nullptr) GTEST_SKIP() << "no wider loops on this processor";
  const detail::RangeKernels& narrow = detail::narrow_range_kernels();
  constexpr std::size_t kBlock = DataRange::kBlock;
  for (std::size_t count = 1; count <= 3; ++count) {
    // Index 0 holds the value below the blocks, so both loops get pointers starting at index 1.
    const std::size_t n = count * kBlock + 1;  // the value below the blocks first
    for (const OddCase& c : odd_cases()) {
      for (std::size_t at = 0; at < n; at += 5) {
        SCOPED_TRACE(std::to_string(count) + " blocks, " + c.name + " at " + std::to_string(at));
        std::vector<double> wx(n), wy(n);
        fill_odd(wx, wy, c, at);
        std::vector<double> nx = wx, ny = wy;
        std::vector<DataRange::Block> wb(count), nb(count);
        bool wdown = false, ndown = false;
        // Each loop moves its own copy in place and reports through wdown/ndown whether x stepped
        // down.
        const detail::Extremes we = wide->move_up_blocks(wx.data() + 1, wy.data() + 1, count, 0.5, 1e-06, -3.0, wb.data(), wdown);
        const detail::Extremes ne =
            narrow.move_up_blocks(nx.data() + 1, ny.data() + 1, count, 0.5, 1e-06, -3.0, nb.data(), ndown);
        // Both loops must write the same values, compared bit for bit so zeros' signs and NaNs
        // count.
        EXPECT_TRUE(same_bits(wx, nx));
        EXPECT_TRUE(same_bits(wy, ny));
        EXPECT_EQ(wdown, ndown);
        EXPECT_EQ(we.lo, ne.lo);
        EXPECT_EQ(we.hi, ne.hi);
        EXPECT_EQ(we.nan, ne.nan);
        for (std::size_t k = 0; k < count; ++k) {
          EXPECT_EQ(wb[k].lo, nb[k].lo) << "block " << k;
          EXPECT_EQ(wb[k].hi, nb[k].hi) << "block " << k;
        }
      }
    }
  }
}

TEST(Artists, DataRangeBuilderWantsEveryPointOnce) {
  const std::vector<double> v(10, 1.0);
  auto finish = [&](std::vector<std::pair<std::size_t, std::size_t>> runs) {
    DataRange::Builder b(10);
    // Every run reads from the start of v; all its values are 1.0, so only at and len matter.
    for (const auto& [at, len] : runs) b.add(at, v.data(), v.data(), len);
    return std::move(b).finish();
  };
  EXPECT_TRUE(finish({{0, 4}, {4, 6}}).ascending);
  // A gap at 4 is reported as the first point not given.
  expect_error<base::ValueError>([&] { finish({{0, 4}, {5, 5}}); }, "DataRange::Builder: point 4 was not given");
  // Runs overlapping at 3 are caught as a point given twice.
  expect_error<base::ValueError>([&] { finish({{0, 4}, {3, 7}}); }, "DataRange::Builder: point 3 was given twice");
  expect_error<base::ValueError>([&] { finish({{0, 9}}); }, "DataRange::Builder: point 9 was not given");
  // A run of 5 from 6 would reach 11, past the 10 points.
  expect_error<base::ValueError>([&] { finish({{6, 5}}); },
                                 "DataRange::Builder: points 6 to 11 lie beyond the trace's 10");
  // An empty Builder finishes like DataRange::of on no points: not ascending.
  EXPECT_FALSE(DataRange::Builder(0).finish().ascending);
}

TEST(Artists, TraceTakesARangeMadeForItsOwnData) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  const std::vector<double> x{0, 1, 2, 3}, y{5, 6, 5, 7};
  auto built = [](const std::vector<double>& xs, const std::vector<double>& ys) {
    DataRange::Builder b(xs.size());
    b.add(0, xs.data(), ys.data(), xs.size());
    return std::move(b).finish();
  };
  const Step& s = ax.step(x, y, {}, built(x, y));
  expect_same_range(s.range, DataRange::of(x, y));
  const Line& l = ax.plot(x, y, {}, built(x, y));
  expect_same_range(l.range, DataRange::of(x, y));
  const std::size_t added = ax.artists().size();
  // A range made for 3 points is refused for 4.
  expect_error<base::ValueError>([&] { ax.step(x, y, {}, built({0, 1, 2}, {5, 6, 5})); },
                                 "step: the data range must be made for the 4 points given, not 3");
  // Same count, but the range's x reaches 4 while the data stops at 3.
  expect_error<base::ValueError>([&] { ax.plot(x, y, {}, built({0, 1, 2, 4}, y)); },
                                 "plot: the data range must be made for the x given, from 0.0 to 3.0, not 0.0 to 4.0");
  DataRange no_blocks = built(x, y);
  no_blocks.blocks.clear();
  expect_error<base::ValueError>([&] { ax.step(x, y, {}, no_blocks); },
                                 "step: the data range must hold a block of y for every 32 points, not 0 blocks for 4 points");
  expect_error<base::ValueError>([&] { ax.step(x, {1, 2}, {}, built(x, y)); },
                                 "step: x and y must have the same length, not 4 and 2");
  // Each failed call must leave the artist list as it was.
  EXPECT_EQ(ax.artists().size(), added);  // nothing was added by the failed calls
}

TEST(Artists, StepCornersForEachPlacement) {
  auto corners = [](StepWhere where) {
    Step s{{0, 1, 3}, {5, 6, 7}, where, {}, 1, "", {}};
    Polyline one_by_one;
    for (std::size_t i = 0; i < s.corner_count(); ++i) one_by_one.push_back(s.corner(i));
    EXPECT_EQ(one_by_one, s.corners());
    return s.corners();
  };
  // Pre rises at the old x before moving on, so 3 points give 5 corners.
  EXPECT_EQ(corners(StepWhere::Pre), (Polyline{{0, 5}, {0, 6}, {1, 6}, {1, 7}, {3, 7}}));
  // Post moves across first and rises at the new x.
  EXPECT_EQ(corners(StepWhere::Post), (Polyline{{0, 5}, {1, 5}, {1, 6}, {3, 6}, {3, 7}}));
  // Mid keeps each point and adds two corners at each midpoint, 0.5 and 2, so 3 points give 7
  // corners.
  EXPECT_EQ(corners(StepWhere::Mid), (Polyline{{0, 5}, {0.5, 5}, {0.5, 6}, {1, 6}, {2, 6}, {2, 7}, {3, 7}}));
  EXPECT_TRUE((Step{{}, {}, StepWhere::Post, {}, 1, "", {}}).corners().empty());
  // A single point gives only itself, with no midpoint to add.
  EXPECT_EQ((Step{{2}, {4}, StepWhere::Mid, {}, 1, "", {}}).corners(), (Polyline{{2, 4}}));
}

TEST(Scene, BadInputIsRejectedWithItsName) {
  auto fig = figure();
  Axes& ax = fig->add_subplot(111);
  expect_error<base::ValueError>([&] { ax.plot({1, 2}, {1, 2, 3}); }, "plot: x and y must have the same length, not 2 and 3");
  // Messages name the calling method and print numbers with one decimal, NaN as nan and infinity
  // as inf.
  expect_error<base::ValueError>([&] { ax.set_xlim(kNaN, 1); }, "set_xlim: limits must be finite, not nan and 1.0");
  expect_error<base::ValueError>([&] { ax.set_ylim(0, kInf); }, "set_ylim: limits must be finite, not 0.0 and inf");
  expect_error<base::ValueError>([&] { ax.hist({1}, {.bins = 0}); }, "hist: bins must be at least 1, not 0");
  expect_error<base::ValueError>([&] { ax.hist({1}, {.range = std::array<double, 2>{2, 1}}); },
                                 "hist: range must not decrease, not 2.0 to 1.0");
  expect_error<base::ValueError>([&] { ax.plot({1}, {1}, {.color = "chartreuse-ish"}); },
                                 "unknown colour 'chartreuse-ish'");
  expect_error<base::ValueError>([&] { ax.imshow(Matrix{1, 1, {0}}, {.cmap = "jet"}); }, "unknown colour map 'jet'");
  expect_error<base::ValueError>([&] { ax.imshow(Matrix{2, 2, {0}}); },
                                 "imshow: data must be a non-empty matrix of rows x cols values, not 2 x 2 with 1 values");
  expect_error<base::ValueError>([&] { ax.scatter({1, 2}, {1, 2}, {.sizes = {1, 2, 3}}); },
                                 "scatter: sizes must hold 1 or 2 entries, not 3");
  expect_error<base::ValueError>([&] { ax.axvspan(0, 1, {.alpha = 1.5}); }, "axvspan: alpha must be in [0, 1], not 1.5");
  expect_error<base::ValueError>([&] { ax.set_xticks({0, 1}, std::vector<std::string>{"a"}); },
                                 "set_xticks: positions and labels must have the same length, not 2 and 1");
  // The three digits read as rows, columns and index, and an index of 0 is out of range.
  expect_error<base::ValueError>([&] { fig->add_subplot(120); },
                                 "add_subplot: code must be three digits rows, columns, index (1 to 9 each), not 120");
  expect_error<base::ValueError>([&] { fig->add_subplot(2, 2, 5); }, "add_subplot: cell 5 of a 2 x 2 grid does not exist");
  // Row 2 is outside a grid with rows 0 and 1, so this is an IndexError rather than a ValueError.
  expect_error<base::IndexError>([&] { fig->add_grid(2, 3)(2, 0); }, "axes grid: cell (2, 0) is outside 2 x 3");
  expect_error<base::ValueError>([&] { ax.add_circle(0, 0, -1); }, "add_circle: radius must be finite and not negative, not -1.0");
  expect_error<base::ValueError>([&] { ax.add_polygon({{0, 0}, {1, 1}}); },
                                 "add_polygon: a polygon needs at least 3 points, not 2");
  expect_error<base::ValueError>([&] { ax.add_polygon({{0, 0}, {1, kNaN}, {1, 0}}); },
                                 "add_polygon: points must be finite, not 1.0 and nan");
  expect_error<base::ValueError>([&] { ax.scatter({0}, {0}, {.zorder = kNaN}); }, "scatter: zorder must be finite, not nan");
  // None of the failed calls on ax above may leave an artist behind.
  EXPECT_TRUE(ax.artists().empty());  // nothing was added by the failed calls
  expect_error<base::ValueError>([] { Figure(7, {0, 4.8, 100}); },
                                 "figure 7: size must be finite and positive, not 0.0 x 4.8 inches");
  expect_error<base::ValueError>([] { Figure(7, {kInf, 4.8, 100}); },
                                 "figure 7: size must be finite and positive, not inf x 4.8 inches");
  expect_error<base::ValueError>([] { Figure(7, {1, 1, kNaN}); }, "figure 7: dpi must be finite and positive, not nan");
}

TEST(Scene, AxesGridBlocksAndDefaultAxes) {
  auto fig = figure();
  AxesGrid grid = fig->add_grid(4, 6);
  // Rows 2 up to 4 and columns 3 up to 6, ends not included, give a 2 x 3 view onto the same Axes
  // objects.
  const AxesGrid block = grid.block(2, 4, 3, 6);
  EXPECT_EQ(block.rows(), 2);
  EXPECT_EQ(block.cols(), 3);
  // The block's cells are the grid's own axes, compared by address.
  EXPECT_EQ(&block(0, 0), &grid(2, 3));
  EXPECT_EQ(&block(1, 2), &grid(3, 5));
  // Here the current axes is the grid's last cell, grid(3, 5).
  EXPECT_EQ(&fig->gca(), &grid(3, 5));
  auto empty = figure();
  // On a figure with no axes, gca makes one, and later calls return that same axes.
  Axes& made = empty->gca();
  EXPECT_EQ(empty->axes().size(), 1u);
  EXPECT_EQ(&empty->gca(), &made);
}

}  // namespace
