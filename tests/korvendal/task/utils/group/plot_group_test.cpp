// The group plot on the 12-line chip: labels at the converted node names,
// highlighted coupler keys, the title, the figure shown; errors before any
// figure.
#include "korvendal/task/utils/group/plot_group.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/plot/figure_files.hpp"

namespace {

using base::Value;
using korvendal::group::plot_group;
namespace fs = std::filesystem;
namespace plt = platform::plot;
using test_support::expect_error;

// The example groups the grouping component keeps.
Value q_g() {
  // Groups 0 and 1 hold the same three qubits. The keys match those of c_g.
  return base::dict({{0, base::list({"Q26", "Q37", "Q44"})},
                     {1, base::list({"Q26", "Q37", "Q44"})},
                     {2, base::list({"Q31", "Q39", "Q50"})},
                     {3, base::list({"Q32", "Q50"})},
                     {4, base::list({"Q43"})}});
}

Value c_g() {
  return base::dict({{0, base::list({"C48", "C57", "C70"})},
                     {1, base::list({"C47", "C68", "C71"})},
                     {2, base::list({"C58", "C60", "C80"})},
                     {3, base::list({"C59", "C81"})},
                     {4, base::list({"C69"})}});
}

class PlotGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing all figures first means gcf() in shown() can only return the figure this test
    // plotted.
    plt::close_all();
    // One folder per test: the tests run as parallel processes.
    dir_ = test_support::plot::gallery() / "plot_group_shown" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears files left by an earlier run, so the exists check further on can only pass on this
    // run's file.
    fs::remove_all(dir_);
    // ScopedEnv points KORVENDAL_SHOW_DIR at this test's folder for the length of the test. The
    // shown file is then looked for in that folder.
    env_.set("KORVENDAL_SHOW_DIR", dir_.string());
  }
  void TearDown() override { plt::close_all(); }

  // What the shown figure holds: labels "text@x,y", highlighted segments.
  struct Shown {
    std::shared_ptr<plt::Figure> fig;
    std::vector<std::string> labels;
    std::vector<plt::Polyline> highlighted;
  };
  // Reads the first axes of the current figure. Each Text artist becomes "text@x,y" with repr_real
  // coordinates. The second LineCollection becomes the highlighted segments.
  Shown shown() {
    Shown s{plt::gcf(), {}, {}};
    const plt::Axes& ax = *s.fig->axes().at(0);
    int collections = 0;
    for (const auto& a : ax.artists()) {
      if (const auto* t = std::get_if<plt::Text>(&a))
        s.labels.push_back(t->text + "@" + base::repr_real(t->x) + "," + base::repr_real(t->y));
      // The && short-circuits, so the counter only advances on line collections. With the artist
      // order checked below, the second one is artists[3], the grey highlight.
      if (const auto* c = std::get_if<plt::LineCollection>(&a); c && ++collections == 2) s.highlighted = c->segments;
    }
    return s;
  }

  fs::path dir_;
  test_support::ScopedEnv env_;
};

TEST_F(PlotGroup, GroupZeroOfTheExamples) {
  plot_group(q_g(), c_g(), 0);
  // Node positions: x is the qubit's index within its line, plus 0.5 on odd lines, and y is the
  // line number made negative. For example, T7Q2 sits at (2.5, -7).
  const Shown s = shown();
  EXPECT_TRUE(s.fig->shown());
  EXPECT_EQ(s.fig->width(), 7);
  EXPECT_EQ(s.fig->height(), 7);
  const plt::Axes& ax = *s.fig->axes().at(0);
  EXPECT_EQ(ax.title().text, "RB_fidelity: id=12390");
  EXPECT_EQ(ax.title().size, 15);
  EXPECT_FALSE(ax.axis_on());
  // Q26 at T4Q2 (2, -4), Q37 at T6Q1 (1, -6), Q44 at T7Q2 (2.5, -7).
  EXPECT_EQ(s.labels, (std::vector<std::string>{"Q26@2.0,-4.0", "Q37@1.0,-6.0", "Q44@2.5,-7.0"}));
  // T4C4 (T4Q2, T5Q2), T5C2 (T6Q1, T5Q1), T6C4 (T6Q2, T7Q2).
  EXPECT_EQ(s.highlighted, (std::vector<plt::Polyline>{{{2, -4}, {2.5, -5}}, {{1, -6}, {1.5, -5}}, {{2, -6}, {2.5, -7}}}));
  // Artist order is fixed: [1] is the scatter with a viridis-mapped fill, [2] is the faint
  // collection of all 121 couplers at alpha 0.15, and [3] is the grey highlight.
  const auto& colored = std::get<plt::Scatter>(ax.artists()[1]);
  EXPECT_EQ(std::get<plt::Scatter::Mapped>(colored.fill).cmap, "viridis");
  const auto& faint = std::get<plt::LineCollection>(ax.artists()[2]);
  EXPECT_EQ(faint.segments.size(), 121u);
  EXPECT_DOUBLE_EQ(faint.colors[0].a, 0.15);
  EXPECT_EQ(std::get<plt::LineCollection>(ax.artists()[3]).colors[0], plt::parse_color("grey"));

  // The shown file, and the gallery's three files.
  const fs::path file = dir_ / plt::show_file_name(s.fig->number(), "RB_fidelity: id=12390");
  ASSERT_TRUE(fs::exists(file)) << file;
  const test_support::plot::Png png(file);
  // A 7 by 7 figure saved at 700 by 700 pixels is 100 pixels per unit.
  EXPECT_EQ(png.width(), 700);
  EXPECT_EQ(png.height(), 700);
  const auto files = test_support::plot::expect_files(*s.fig, "plot_group_0");
  using test_support::plot::expect_color;
  // (2.25, -6.5) is the midpoint of T6C4's segment from (2, -6) to (2.5, -7).
  expect_color(files, *s.fig, 0, 2.25, -6.5, plt::parse_color("grey"), 0, "highlighted T6C4");
  expect_color(files, *s.fig, 0, 2, -4, plt::Colormap::named("viridis").at(0), 0, "Q26's disc", 0, -9);
  expect_color(files, *s.fig, 0, 0, 0, plt::parse_color("w"), 0, "T0Q0, not in the group", 0, -9);
}

TEST_F(PlotGroup, GroupFourHasOneQubitAndOneCoupler) {
  // The component's own example tables, as lists of groups.
  plot_group(korvendal::group::table_q_g(), korvendal::group::table_c_g(), 4);
  const Shown s = shown();
  EXPECT_EQ(s.labels, (std::vector<std::string>{"Q43@1.5,-7.0"}));                    // T7Q1
  EXPECT_EQ(s.highlighted, (std::vector<plt::Polyline>{{{2, -6}, {1.5, -7}}}));        // T6C3
}

TEST_F(PlotGroup, ListsRepeatsAndEmptyGroups) {
  // Lists stand in for dicts, indexed by position. In the first call group 0's couplers are empty,
  // so nothing is highlighted.
  plot_group(base::list({base::list({"Q1", "Q1"}), base::list({})}), base::list({base::list({}), base::list({"C0"})}),
             0);
  EXPECT_EQ(shown().labels, (std::vector<std::string>{"Q1@1.0,0.0"}));  // a qubit listed twice: one label
  EXPECT_TRUE(shown().highlighted.empty());
  plot_group(base::list({base::list({})}), base::list({base::list({"C0", "C0"})}), 0);
  EXPECT_TRUE(shown().labels.empty());
  // C0 listed twice still gives a single segment.
  EXPECT_EQ(shown().highlighted, (std::vector<plt::Polyline>{{{0, 0}, {0.5, -1}}}));
}

TEST_F(PlotGroup, ErrorsBeforeAnyFigure) {
  // The group key 5 is missing from both dicts.
  expect_error<base::KeyError>([] { plot_group(q_g(), c_g(), 5); }, "5");
  Value short_c = c_g();
  short_c.as_dict().erase(Value(3));
  expect_error<base::KeyError>([&] { plot_group(q_g(), short_c, 3); }, "3");
  Value bad = q_g();
  bad.as_dict().at(Value(0)) = base::list({"Qx"});
  expect_error<base::ValueError>([&] { plot_group(bad, c_g(), 0); }, "invalid literal for int() with base 10: 'x'");
  expect_error<base::IndexError>([] { plot_group(base::list({}), base::list({base::list({})}), 0); },
                                 "list index out of range");
  expect_error<base::IndexError>(
      [] { plot_group(korvendal::group::table_q_g(), korvendal::group::table_c_g(), 5); }, "list index out of range");
  // None of the failing calls above opened a figure.
  EXPECT_TRUE(plt::open_figures().empty());
  // A qubit beyond the 72 of the chip is no node: the drawing fails at its labels.
  expect_error<base::KeyError>([] { plot_group(base::list({base::list({"Q72"})}), base::list({base::list({})}), 0); },
                               "'T12Q0'");
  // Q72 is 12·6 + 0, which converts to T12Q0, past lines T0 to T11. The figure that call opened is
  // never shown.
  EXPECT_FALSE(plt::gcf()->shown());
}

}  // namespace
