// Element subplot figures: places from the grid and from layouts, blocks of
// axes at their cells, empty cells switched off, figure options, coupler
// places between qubits, errors before any figure, the rendered files.
#include "korvendal/task/utils/plot/plot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/utils/layouts/G3.hpp"
#include "platform/plot/registry.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/plot/figure_files.hpp"

namespace {

using base::Value;
using korvendal::plot::get_pos;
using korvendal::plot::make_subplots;
using korvendal::plot::Names;
namespace plt = platform::plot;
using test_support::expect_error;

// Builds prefix followed by 0 to n-1, e.g. ('Q', 3) gives Q0, Q1, Q2.
std::vector<std::string> names(char prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Names of the elements with blocks, in cell order.
std::vector<std::string> order(const korvendal::plot::Subplots& s) {
  std::vector<std::string> out;
  // axis_grid holds one entry per element that kept a block, so an element whose cell was taken is
  // absent.
  for (const auto& e : s.axis_grid) out.push_back(e.name);
  return out;
}

// "x" for axes switched off, "." for plain ones, the title otherwise; one
// text per row.
std::vector<std::string> picture(const plt::Figure& fig) {
  // Assumes fig.axes() runs row by row and each row starts at column 0, since a column-0 axes is
  // what opens a new text.
  std::vector<std::string> rows;
  for (const auto& ax : fig.axes()) {
    const auto& s = ax->spec();
    if (s.col == 0) rows.emplace_back();
    if (!rows.back().empty()) rows.back() += " ";
    // A switched-off axes shows "x" even if it has a title.
    rows.back() += !ax->axis_on() ? "x" : ax->title().text.empty() ? "." : ax->title().text;
  }
  return rows;
}

// Q4 at x 0.25 is not a whole cell even when doubled. C1 lists a single qubit, so taking the mean
// of two fails. C0 lies between Q0 (1, 2) and Q1 (2, 2), at (1.5, 2.0).
Value small_layout() {
  auto q = [](Value x, Value y) { return base::dict({{"pos", base::list({x, y})}}); };
  return base::dict({{"qubits", base::dict({{"Q0", q(1, 2)}, {"Q1", q(2, 2)}, {"Q2", q(1, 3)}, {"Q3", q(3, 4)},
                                            {"Q4", q(0.25, 2)}})},
                     {"couplers", base::dict({{"C0", base::dict({{"qubits", base::list({"Q0", "Q1"})}})},
                                              {"C1", base::dict({{"qubits", base::list({"Q0"})}})}})}});
}

// Columns are the integer square root of n, x is the column and y the row. For n = 10 that is 3
// columns, so Q9 lands at x 0, y 3. For n = 2 it is 1 column, so both are at x 0, in rows 0 and 1.
TEST(GetPos, GridFillsRowsOfIntegerSquareRootColumns) {
  struct Case {
    int n;
    const char* x;
    const char* y;
  };
  for (const Case& c : {Case{0, "[]", "[]"}, Case{1, "[0]", "[0]"}, Case{2, "[0, 0]", "[0, 1]"},
                        Case{3, "[0, 0, 0]", "[0, 1, 2]"}, Case{4, "[0, 1, 0, 1]", "[0, 0, 1, 1]"},
                        Case{5, "[0, 1, 0, 1, 0]", "[0, 0, 1, 1, 2]"},
                        Case{10, "[0, 1, 2, 0, 1, 2, 0, 1, 2, 0]", "[0, 0, 0, 1, 1, 1, 2, 2, 2, 3]"}}) {
    SCOPED_TRACE(c.n);
    // A default Value stands for no layout, which selects the grid.
    const auto p = get_pos(Value(), names('Q', c.n));
    EXPECT_EQ(p.pos_x.repr(), c.x);
    EXPECT_EQ(p.pos_y.repr(), c.y);
  }
  // Couplers without a layout take the grid like qubits.
  EXPECT_EQ(get_pos(Value(), std::nullopt, names('C', 3)).pos_y.repr(), "[0, 1, 2]");
}

TEST(GetPos, FromALayoutQubitsAsHeldAndCouplersAsMeans) {
  const Value g3 = korvendal::layouts::G3::layout();
  // Places come back in the order the names were given, not sorted.
  const auto q = get_pos(g3, std::vector<std::string>{"Q7", "Q0", "Q71"});
  EXPECT_EQ(q.pos_x.repr(), "[3, 0, 11]");
  EXPECT_EQ(q.pos_y.repr(), "[1, 0, 11]");
  const auto c = get_pos(g3, std::nullopt, std::vector<std::string>{"C0", "C1", "C11"});
  // Each coupler sits at the mean of its two qubits' places, e.g. C0 at (0.5, 0.5).
  EXPECT_EQ(c.pos_x.repr(), "[0.5, 1.5, 0.5]");
  EXPECT_EQ(c.pos_y.repr(), "[0.5, 0.5, 1.5]");
  // With both, the couplers are ignored.
  EXPECT_EQ(get_pos(g3, std::vector<std::string>{"Q1"}, std::vector<std::string>{"C0"}).pos_x.repr(), "[2]");
  // Even sums still divide to reals.
  EXPECT_EQ(get_pos(small_layout(), std::nullopt, std::vector<std::string>{"C0"}).pos_y.repr(), "[2.0]");
}

TEST(GetPos, LookupErrorsPassThrough) {
  const Value layout = small_layout();
  // Without qubit and coupler lists it is a TypeError, with or without a layout.
  expect_error<base::TypeError>([&] { get_pos(layout); }, "get_pos: qubits or couplers must be given");
  expect_error<base::TypeError>([&] { get_pos(Value()); }, "get_pos: qubits or couplers must be given");
  expect_error<base::KeyError>([&] { get_pos(layout, std::vector<std::string>{"Q9"}); }, "'Q9'");
  expect_error<base::KeyError>([&] { get_pos(layout, std::nullopt, std::vector<std::string>{"C7"}); }, "'C7'");
  // C1 has one qubit, so the lookup of a second one raises IndexError unchanged.
  expect_error<base::IndexError>([&] { get_pos(layout, std::nullopt, std::vector<std::string>{"C1"}); },
                                 "list index out of range");
  Value no_pos = layout;
  no_pos["qubits"]["Q0"] = Value(base::Dict{});
  expect_error<base::KeyError>([&] { get_pos(no_pos, std::vector<std::string>{"Q0"}); }, "'pos'");
}

TEST(MakeSubplots, TenQubitsWithoutLayoutFillFourRowsOfThree) {
  // Closing all first makes gcf show that make_subplots made the current figure.
  plt::close_all();
  const auto s = make_subplots(names('Q', 10));
  EXPECT_EQ(plt::gcf(), s.fig);
  // Ten elements take 3 columns and 4 rows. The last two of the 12 cells hold no element and are
  // switched off.
  EXPECT_EQ(picture(*s.fig), (std::vector<std::string>{"Q0 Q1 Q2", "Q3 Q4 Q5", "Q6 Q7 Q8", "Q9 x x"}));
  EXPECT_EQ(order(s), names('Q', 10));
  // s["Q5"] is the element's AxesGrid block. Its (0, 0) axes is the same object as the sixth axes
  // of the figure.
  EXPECT_EQ(&s["Q5"](0, 0), s.fig->axes()[5].get());
  EXPECT_EQ(s["Q5"].rows(), 1);
  EXPECT_EQ(s["Q5"].cols(), 1);
  expect_error<base::KeyError>([&] { s["Q10"]; }, "'Q10'");
  // Compares the whole figure description with the stored golden file.
  test_support::expect_golden("korvendal/task/utils/plot/golden/ten_qubits.json", s.fig->to_json());
  plt::close_all();
}

TEST(MakeSubplots, SubgridBlocksTitleOnlyTheirTopLeftAxes) {
  // A {2, 3} subgrid gives each element a block of 2 rows by 3 columns, so 4 elements in a 2 by 2
  // grid make 4 by 6 axes.
  const auto s = make_subplots(names('Q', 4), std::nullopt, {2, 3});
  EXPECT_EQ(picture(*s.fig), (std::vector<std::string>{"Q0 . . Q1 . .", ". . . . . .", "Q2 . . Q3 . .",
                                                       ". . . . . ."}));
  const plt::AxesGrid& q3 = s["Q3"];
  EXPECT_EQ(q3.rows(), 2);
  EXPECT_EQ(q3.cols(), 3);
  // Q3's block covers figure rows 2 to 3 and columns 3 to 5, so its (1, 2) axes is figure row 3,
  // column 5.
  EXPECT_EQ(q3(1, 2).spec().row, 3);
  EXPECT_EQ(q3(1, 2).spec().col, 5);
  plt::close(*s.fig);
}

TEST(MakeSubplots, CellsFollowTheLayoutAndALaterElementTakesTheCell) {
  // Q0 at (1, 2) is the top-left cell; Q2 below it; Q3 two rows further and
  // two columns right.
  const auto s = make_subplots(std::vector<std::string>{"Q3", "Q1", "Q0", "Q2"}, std::nullopt, {1, 1}, small_layout());
  // Places are shifted so the smallest x and y become cell (0, 0). Q4 is not listed, so the
  // minimum is (1, 2), which puts Q1 (2, 2) in column 1, Q2 (1, 3) in row 1 and Q3 (3, 4) in row
  // 2, column 2.
  EXPECT_EQ(picture(*s.fig), (std::vector<std::string>{"Q0 Q1 x", "Q2 x x", "x x Q3"}));
  EXPECT_EQ(order(s), (std::vector<std::string>{"Q0", "Q1", "Q2", "Q3"}));  // cell order, not list order
  plt::close(*s.fig);
  Value same = small_layout();
  same["qubits"]["Q1"]["pos"] = base::list({1, 2});
  const auto t = make_subplots(std::vector<std::string>{"Q0", "Q1"}, std::nullopt, {1, 1}, same);
  // With Q1 moved onto Q0's place, Q1 comes later in the list and takes the cell, so Q0 has no
  // block.
  EXPECT_EQ(order(t), (std::vector<std::string>{"Q1"}));
  expect_error<base::KeyError>([&] { t["Q0"]; }, "'Q0'");
  plt::close(*t.fig);
}

TEST(MakeSubplots, CouplerPlacesBetweenQubitsAreDoubledOntoCells) {
  const Value g3 = korvendal::layouts::G3::layout();
  const auto s = make_subplots(std::nullopt, std::vector<std::string>{"C0", "C1", "C11"}, {1, 1}, g3);
  // Coupler places are half-numbers, so all places are doubled. C0 (0.5, 0.5) becomes (1, 1), C1
  // becomes (3, 1) and C11 becomes (1, 3). After the shift by (1, 1) they fill a 3 by 3 grid.
  EXPECT_EQ(picture(*s.fig), (std::vector<std::string>{"C0 x C1", "x x x", "C11 x x"}));
  plt::close(*s.fig);
  const auto all = make_subplots(std::nullopt, korvendal::layouts::G3::get_all_couplers(), {1, 1}, g3);
  // G3's 121 couplers double onto a 21 by 21 grid of cells, and C120 takes the last one.
  EXPECT_EQ(all.axis_grid.size(), 121u);
  EXPECT_EQ(all.fig->axes().size(), 21u * 21u);
  EXPECT_EQ(all["C120"](0, 0).spec().row, 20);
  EXPECT_EQ(all["C120"](0, 0).spec().col, 20);
  plt::close(*all.fig);
  // Whole-number places stay as they are: qubits and couplers alike.
  const auto q = make_subplots(std::vector<std::string>{"Q0", "Q1"}, std::nullopt, {1, 1}, g3);
  // Q0 at (0, 0) and Q1 at x 2 stay undoubled, with an empty cell between them.
  EXPECT_EQ(picture(*q.fig), (std::vector<std::string>{"Q0 x Q1"}));
  plt::close(*q.fig);
}

TEST(MakeSubplots, FigureOptionsAndErrorsBeforeAnyFigure) {
  const auto s = make_subplots(names('Q', 2), std::nullopt, {1, 1}, Value(),
                               base::dict({{"figsize", base::tuple({8, 3.5})}, {"dpi", 50}}));
  EXPECT_EQ(s.fig->width(), 8);
  EXPECT_EQ(s.fig->height(), 3.5);
  EXPECT_EQ(s.fig->dpi(), 50);
  plt::close(*s.fig);

  // Nothing is open here, so the final check shows that none of these errors left a figure behind.
  plt::close_all();
  expect_error<base::TypeError>([] { make_subplots(); }, "make_subplots: qubits or couplers must be given");
  expect_error<base::ValueError>([] { make_subplots(std::vector<std::string>{}); },
                                 "make_subplots: there is no element to place (the element list is empty)");
  expect_error<base::TypeError>(
      [] { make_subplots(names('Q', 2), std::nullopt, {1, 1}, Value(), base::dict({{"sharex", true}})); },
      "make_subplots: unexpected figure option 'sharex'");
  expect_error<base::TypeError>(
      [] { make_subplots(names('Q', 2), std::nullopt, {1, 1}, Value(), base::dict({{"figsize", 8}})); },
      "make_subplots: figure option 'figsize' must be a pair of numbers, not 8");
  expect_error<base::ValueError>(
      [] { make_subplots(std::vector<std::string>{"Q0", "Q4"}, std::nullopt, {1, 1}, small_layout()); },
      "make_subplots: the place (0.25, 2) of 'Q4' is not a whole-number cell, also when doubled");
  expect_error<base::ValueError>([] { make_subplots(names('Q', 2), std::nullopt, {0, 1}); },
                                 "make_subplots: subgrid must be at least (1, 1), not (0, 1)");
  Value far = small_layout();
  // The places span 1 row and 1000000 columns, far over the limit of 10000 axes.
  far["qubits"]["Q1"]["pos"] = base::list({1000000, 2});
  expect_error<base::ValueError>(
      [&] { make_subplots(std::vector<std::string>{"Q0", "Q1"}, std::nullopt, {1, 1}, far); },
      "make_subplots: the places span 1.0 x 1000000.0 cells of 1 x 1 axes, more than 10000 axes in all");
  EXPECT_TRUE(plt::open_figures().empty());
}

TEST(MakeSubplots, RenderedFigureWithDrawingInTheBlocks) {
  const Value g3 = korvendal::layouts::G3::layout();
  const auto s = make_subplots(std::vector<std::string>{"Q0", "Q1", "Q6", "Q7"}, std::nullopt, {1, 2}, g3,
                               base::dict({{"figsize", base::tuple({8, 4})}}));
  for (const auto& e : s.axis_grid) {
    // Each block gets a trace in its first axes. Its second axes gets a span over the full x range
    // 0 to 1, so the centre of that axes must show the span's colour.
    e.axes(0, 0).plot({0, 1, 2}, {0, 1, 0}, {.color = "C3", .width = 3});
    e.axes(0, 1).axvspan(0, 1, {.color = "C2"});
    e.axes(0, 1).set_xlim(0, 1);
  }
  s.fig->tight_layout();
  // Renders the figure, checks the files against the stored ones and returns the PNG for the
  // colour probes.
  const auto png = test_support::plot::expect_files(*s.fig, "element_subplots");
  // Eight axes a row: Q1 sits at x 2 (block columns 4, 5 of row 0), Q6 at
  // (1, 1) (columns 2, 3 of row 1).
  const std::size_t q1_right = 5, q6_right = 8 + 3;
  // The third argument is the axes index in the figure, and (0.5, 0.5) is a point in that axes
  // given as fractions.
  test_support::plot::expect_color(png, *s.fig, q1_right, 0.5, 0.5, plt::parse_color("C2"), 0, "Q1's second axes");
  test_support::plot::expect_color(png, *s.fig, q6_right, 0.5, 0.5, plt::parse_color("C2"), 0, "Q6's second axes");
  test_support::plot::expect_color(png, *s.fig, 0, 0.5, 0.5, plt::parse_color("C3"), 0, "Q0's trace");
  plt::close(*s.fig);
}

}  // namespace
