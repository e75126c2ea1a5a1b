// The frequency-plan figure (cell labels and their colours, the forbidden
// bands, the difference histograms, its errors, the rendered files) and the
// planning run over a registry store (printed text as a golden file, the
// figure it shows, a missing or unusable maximum).
#include "korvendal/task/utils/arange_idle/visualize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"
#include "support/captured_output.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/plot/figure_files.hpp"
#include "support/registry_store.hpp"

namespace {

using base::Value;
namespace ai = korvendal::arange_idle;
namespace fs = std::filesystem;
namespace plt = platform::plot;
using test_support::expect_error;

// The neighbour rule has two bands and the next-neighbour rule one. Only the first band of each is
// drawn, as the spans test shows.
Value rules() {
  return base::dict(
      {{"neighbor", base::dict({{"min", 0.06}, {"max", 0.3}, {"exclude", base::list({base::tuple({0.155, 0.215}),
                                                                                      base::tuple({0.25, 0.26})})}})},
       {"next_neighbor", base::dict({{"min", 0.02}, {"max", 0.1}, {"exclude", base::list({base::tuple({0.0, 0.01})})}})}});
}

// Takes the column count from the first row and fills the rows in order.
ai::FreqMatrix matrix(std::initializer_list<std::initializer_list<double>> rows) {
  ai::FreqMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Converts the matrix to nested row lists, the form from_values takes for maxima.
Value nested(const ai::FreqMatrix& m) {
  base::List rows;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    base::List row;
    for (Eigen::Index j = 0; j < m.cols(); ++j) row.emplace_back(m(i, j));
    rows.emplace_back(std::move(row));
  }
  return Value(std::move(rows));
}

// The grid is taken from the shape of the maxima. The limits 4.0 and 4.4 become the heat map's
// colour range.
ai::AdvancedFrequencyOptimizer optimizer(const ai::FreqMatrix& maxima, const Value& constraints = rules()) {
  return ai::AdvancedFrequencyOptimizer::from_values(base::tuple({static_cast<int>(maxima.rows()), static_cast<int>(maxima.cols())}),
                                                     4.0, 4.4, nested(maxima), constraints);
}

// Collects the text artists in the order they were added.
std::vector<const plt::Text*> texts(const plt::Axes& ax) {
  std::vector<const plt::Text*> out;
  for (const auto& a : ax.artists())
    if (const auto* t = std::get_if<plt::Text>(&a)) out.push_back(t);
  return out;
}

// Collects the artists of one type in the order they were added.
template <class T>
std::vector<const T*> all(const plt::Axes& ax) {
  std::vector<const T*> out;
  for (const auto& a : ax.artists())
    if (const auto* t = std::get_if<T>(&a)) out.push_back(t);
  return out;
}

// Sums the histogram's bin counts in 64 bits.
std::int64_t total(const plt::Histogram& h) { return std::accumulate(h.counts.begin(), h.counts.end(), std::int64_t{0}); }

class Visualize : public ::testing::Test {
 protected:
  // Every test starts and ends with no open figure, and KORVENDAL_SHOW_DIR points at a gallery
  // folder of its own.
  void SetUp() override {
    plt::close_all();
    env_.set("KORVENDAL_SHOW_DIR", (test_support::plot::gallery() / "arange_idle_shown").string());
  }
  void TearDown() override { plt::close_all(); }
  test_support::ScopedEnv env_;
};

TEST_F(Visualize, HeatMapLabelsBandsAndHistograms) {
  // 4.2 is the middle of the limits: black; a little above: white. The
  // neighbours 4.0 and 4.35 differ by 0.35, past the histogram's range.
  const ai::FreqMatrix plan = matrix({{4.2, 4.2000001, 4.0}, {4.1, 4.15, 4.35}});
  // The maxima here only feed the labels. The colours follow the limits 4.0 to 4.4.
  ai::visualize(optimizer(matrix({{4.495, 4.5, 4.4}, {4.4, 4.4, 4.4}})), plan);
  const auto fig = plt::gcf();
  EXPECT_TRUE(fig->shown());
  EXPECT_EQ(fig->width(), 16);
  EXPECT_EQ(fig->height(), 6);
  ASSERT_EQ(fig->axes().size(), 2u);
  const plt::Axes& ax1 = *fig->axes()[0];
  const plt::Axes& ax2 = *fig->axes()[1];
  EXPECT_EQ(fig->axes()[0]->spec().col, 0);
  EXPECT_EQ(fig->axes()[1]->spec().col, 1);

  const auto& image = *all<plt::Image>(ax1).at(0);
  EXPECT_EQ(image.cmap, "viridis");
  EXPECT_EQ(image.vmin, 4.0);
  EXPECT_EQ(image.vmax, 4.4);
  EXPECT_EQ(image.origin, plt::Origin::Upper);
  const auto labels = texts(ax1);
  ASSERT_EQ(labels.size(), 6u);
  // Both the value and its maximum are shown to four places. 4.495 appears as 4.4950.
  EXPECT_EQ(labels[0]->text, "4.2000\n(max:4.4950)");
  EXPECT_EQ(labels[0]->color, plt::parse_color("k"));
  EXPECT_EQ(labels[1]->text, "4.2000\n(max:4.5000)");
  EXPECT_EQ(labels[1]->color, plt::parse_color("w"));
  // Labels follow row order across the 3 columns, so index 3 is row 1, column 0, with x as the
  // column and y as the row.
  EXPECT_EQ(labels[3]->x, 0);  // row 1, column 0
  EXPECT_EQ(labels[3]->y, 1);
  EXPECT_EQ(labels[3]->text, "4.1000\n(max:4.4000)");
  EXPECT_EQ(labels[3]->ha, plt::HAlign::Center);
  EXPECT_EQ(labels[3]->va, plt::VAlign::Center);
  EXPECT_EQ(ax1.title().text, "Frequency Arrangement (GHz)");

  const auto spans = all<plt::Span>(ax2);
  ASSERT_EQ(spans.size(), 2u);  // only the first band of each kind
  EXPECT_EQ(spans[0]->label, "Neighbor Forbidden (155.0-215.0 MHz)");
  // The span lies at 0.155 GHz, while its label gives the band in MHz, 155.0.
  EXPECT_EQ(spans[0]->lo, 0.155);
  EXPECT_EQ(spans[0]->color, plt::parse_color("red").with_alpha(0.3));
  EXPECT_EQ(spans[1]->label, "Next-Neighbor Forbidden (0.0-10.0 MHz)");
  EXPECT_EQ(spans[1]->color, plt::parse_color("blue").with_alpha(0.3));
  const auto hists = all<plt::Histogram>(ax2);
  ASSERT_EQ(hists.size(), 2u);
  EXPECT_EQ(hists[0]->label, "Neighbor Diffs");
  // 30 bins. Each histogram's last edge is its rule's max, 0.3 for neighbours and 0.1 for
  // diagonals.
  EXPECT_EQ(hists[0]->counts.size(), 30u);
  EXPECT_EQ(hists[0]->edges.back(), 0.3);
  EXPECT_EQ(hists[1]->edges.back(), 0.1);
  EXPECT_EQ(hists[1]->label, "Next-Neighbor Diffs");
  // 7 neighbouring pairs, each counted from both cells; the pair 4.0 / 4.35
  // (0.35) lies past the range and is left out.
  EXPECT_EQ(total(*hists[0]), 14 - 2);
  // 4 diagonal pairs, twice: only 4.2 / 4.15 (0.05) lies in [0, 0.1].
  EXPECT_EQ(total(*hists[1]), 2);
  EXPECT_EQ(ax2.xlabel().text, "Frequency Difference (GHz)");
  EXPECT_EQ(ax2.ylabel().text, "Count");
  EXPECT_EQ(ax2.title().text, "Frequency Difference Distribution");
  EXPECT_TRUE(ax2.legend_location());
  // Four legend entries: two spans and two histograms.
  EXPECT_EQ(ax2.legend_entries().size(), 4u);
}

TEST_F(Visualize, OneCellDrawsTheBandsAndEmptyHistograms) {
  ai::visualize(optimizer(matrix({{4.5}})), matrix({{4.3}}));
  const plt::Axes& ax2 = *plt::gcf()->axes()[1];
  // One cell has no pairs, but the bands are still drawn, and both histograms count nothing.
  EXPECT_EQ(all<plt::Span>(ax2).size(), 2u);
  for (const auto* h : all<plt::Histogram>(ax2)) EXPECT_EQ(total(*h), 0);
}

TEST_F(Visualize, MissingRuleOrBandFailsAfterTheFigureIsMade) {
  Value no_next = rules();
  no_next.as_dict().erase(Value("next_neighbor"));
  expect_error<base::KeyError>([&] { ai::visualize(optimizer(matrix({{4.5}}), no_next), matrix({{4.3}})); },
                               "'next_neighbor'");
  // The failure leaves one open figure that was never shown.
  ASSERT_EQ(plt::open_figures().size(), 1u);
  EXPECT_FALSE(plt::gcf()->shown());
  Value no_band = rules();
  no_band["neighbor"]["exclude"] = base::list({});
  // An empty exclude list fails because the first band is read.
  expect_error<base::IndexError>([&] { ai::visualize(optimizer(matrix({{4.5}}), no_band), matrix({{4.3}})); },
                                 "list index out of range");
  Value no_min = rules();
  no_min["neighbor"].as_dict().erase(Value("min"));
  expect_error<base::KeyError>([&] { ai::visualize(optimizer(matrix({{4.5}}), no_min), matrix({{4.3}})); }, "'min'");
  // A plan that does not match the grid's shape is refused with a ValueError that gives both
  // shapes.
  expect_error<base::ValueError>([&] { ai::visualize(optimizer(matrix({{4.5}})), matrix({{4.3, 4.1}})); },
                                 "visualize: the plan must have the grid's shape (1, 1), not (1, 2)");
}

TEST_F(Visualize, RenderedFigureShowsTheCellColours) {
  const ai::FreqMatrix plan = matrix({{4.0, 4.4, 4.2}, {3.9, 4.5, 4.1}});
  ai::visualize(optimizer(matrix({{4.5, 4.5, 4.5}, {4.5, 4.5, 4.5}})), plan);
  const auto fig = plt::gcf();
  const auto png = test_support::plot::expect_files(*fig, "frequency_plan");
  // The 16 x 6 figure renders at 1600 x 600 pixels.
  EXPECT_EQ(png.width(), 1600);
  EXPECT_EQ(png.height(), 600);
  const auto& viridis = plt::Colormap::named("viridis");
  // Cell corners, away from the labels: values beyond the limits take the end colours.
  struct Probe {
    int i, j;
    double fraction;
  };
  // The fraction is (value − 4.0) / 0.4: 4.2 gives 0.5 and 4.1 gives 0.25. 3.9 and 4.5 lie past
  // the limits and take fractions 0 and 1.
  for (const Probe& p : {Probe{0, 0, 0}, Probe{0, 1, 1}, Probe{0, 2, 0.5}, Probe{1, 0, 0}, Probe{1, 1, 1}, Probe{1, 2, 0.25}}) {
    // Each probe is taken at (j − 0.4, i − 0.4) in the first axes' data coordinates, near the
    // cell's upper-left corner.
    test_support::plot::expect_color(png, *fig, 0, p.j - 0.4, p.i - 0.4, viridis.at(p.fraction), 1,
                                     "cell (" + std::to_string(p.i) + ", " + std::to_string(p.j) + ")");
  }
}

TEST(MatrixText, BracketedRowsAlignedOnTheirPoints) {
  // Each entry rounded to 4 places in its shortest text; the integer parts
  // right-aligned, the fractions left-aligned.
  EXPECT_EQ(ai::matrix_text(matrix({{4.495, 4.5}, {4.37504, 14.0}})), "[[ 4.495  4.5  ]\n [ 4.375 14.0  ]]");
  // A single entry needs no padding. 4.45891234 rounds to 4.4589.
  EXPECT_EQ(ai::matrix_text(matrix({{4.45891234}})), "[[4.4589]]");
}

class PlanningRun : public ::testing::Test {
 protected:
  void SetUp() override {
    plt::close_all();
    env_.set("KORVENDAL_SHOW_DIR", (test_support::plot::gallery() / "planning_run_shown").string());
  }
  void TearDown() override { plt::close_all(); }

  static Value maxima() {
    // Nine qubits each hold a maxfreq, and Q39's is the integer 4.
    base::Dict tree;
    const std::pair<const char*, Value> values[] = {{"Q37", 4.5},  {"Q31", 4.5237}, {"Q26", 4.41},
                                                    {"Q43", 4.38}, {"Q38", 4.6},    {"Q32", 4.455},
                                                    {"Q50", 4.3},  {"Q44", 4.52},   {"Q39", Value(4)}};
    for (const auto& [q, v] : values) tree.set(Value(q), base::dict({{"maxfreq", v}}));
    return Value(std::move(tree));
  }
  test_support::ScopedEnv env_;
};

TEST_F(PlanningRun, PrintsThePlanAndShowsItsFigure) {
  test_support::ScopedRegistryStore store(maxima());
  test_support::CapturedOutput out;
  ai::planning_run(platform::vedez::Registry());
  test_support::expect_golden("korvendal/task/utils/arange_idle/golden/planning_run.txt", out.text());
  // Every maxfreq is read once, in this order.
  EXPECT_EQ(store.log(), (std::vector<std::string>{"Q37.maxfreq", "Q31.maxfreq", "Q26.maxfreq", "Q43.maxfreq",
                                                   "Q38.maxfreq", "Q32.maxfreq", "Q50.maxfreq", "Q44.maxfreq",
                                                   "Q39.maxfreq"}));
  const auto fig = plt::gcf();
  EXPECT_TRUE(fig->shown());
  const auto labels = texts(*fig->axes()[0]);
  // 4.5 rounded to three places is 4.5, less 0.005 gives 4.495.
  EXPECT_NE(labels[0]->text.find("(max:4.4950)"), std::string::npos);  // 4.5 rounded, less 5 MHz
  EXPECT_NE(labels[1]->text.find("(max:4.5190)"), std::string::npos);  // 4.5237 rounds to 4.524
  // An integer maximum of 4 gives 4 − 0.005 = 3.995.
  EXPECT_NE(labels[8]->text.find("(max:3.9950)"), std::string::npos);  // an integer maximum
  const auto spans = all<plt::Span>(*fig->axes()[1]);
  EXPECT_EQ(spans[0]->label, "Neighbor Forbidden (155.0-215.0 MHz)");
  EXPECT_EQ(spans[1]->label, "Next-Neighbor Forbidden (0.0-10.0 MHz)");
  // The same text on every run: the draws are seeded.
  plt::close_all();
  test_support::CapturedOutput again;
  ai::planning_run(platform::vedez::Registry());
  // A second run after closing the figures prints the same text.
  EXPECT_EQ(again.text(), out.text());
}

TEST_F(PlanningRun, AMissingOrUnusableMaximumEndsItBeforeAnythingIsPrinted) {
  Value missing = maxima();
  missing.as_dict().erase(Value("Q44"));
  {
    test_support::ScopedRegistryStore store(missing);
    test_support::CapturedOutput out;
    // The error names the missing key, and nothing is printed before it.
    expect_error<base::KeyError>([] { ai::planning_run(platform::vedez::Registry()); }, "'Q44.maxfreq'");
    EXPECT_EQ(out.text(), "");
  }
  Value text = maxima();
  text["Q26"]["maxfreq"] = Value("4.4");
  test_support::ScopedRegistryStore store(text);
  test_support::CapturedOutput out;
  // A maxfreq given as text cannot be rounded, so the run stops before it prints or draws
  // anything.
  expect_error<base::TypeError>([] { ai::planning_run(platform::vedez::Registry()); },
                                "type str doesn't define __round__ method");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(plt::open_figures().empty());
}

}  // namespace
