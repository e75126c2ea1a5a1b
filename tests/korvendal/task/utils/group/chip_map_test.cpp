// The chip map: lattice places and coupler table, removal, node values and
// labels, highlighted couplers, the layers in order, errors and where they
// stop the drawing, rendered files.
#include "korvendal/task/utils/group/chip_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/plot/figure_files.hpp"

namespace {

using base::Value;
using korvendal::group::G3map;
using korvendal::group::G3mapOptions;
namespace plt = platform::plot;
using test_support::expect_error;

// Joins the first n couplers (all of them when there are fewer) as key=(even,odd) with single
// spaces, in the table's order. The first coupler of three rows of two reads "T0C0=(T0Q0,T1Q0)",
// and n lets a test check only the head of a long table.
std::string table(const std::vector<korvendal::group::Coupler>& couplers, std::size_t n = 100) {
  std::string out;
  for (std::size_t i = 0; i < std::min(n, couplers.size()); ++i) {
    if (!out.empty()) out += " ";
    out += couplers[i].key + "=(" + couplers[i].even + "," + couplers[i].odd + ")";
  }
  return out;
}

// The artists of one axes, sorted by kind. The pointers point into that axes, so they are only
// good while it lives.
struct Layers {
  const plt::Scatter* base = nullptr;
  const plt::Scatter* colored = nullptr;
  const plt::LineCollection* couplers = nullptr;
  const plt::LineCollection* highlighted = nullptr;
  std::vector<const plt::Text*> labels;
  std::string kinds;  // one letter per artist: s(catter), l(ines), t(ext)
};

// Walks the artists in drawing order. The first scatter is the white base and a later one is the
// coloured layer. The first line collection is the couplers and a later one is the highlight.
// Labels keep their order.
Layers layers(const plt::Axes& ax) {
  Layers l;
  for (const auto& a : ax.artists()) {
    if (const auto* s = std::get_if<plt::Scatter>(&a)) {
      (l.base ? l.colored : l.base) = s;
      l.kinds += "s";
    } else if (const auto* c = std::get_if<plt::LineCollection>(&a)) {
      (l.couplers ? l.highlighted : l.couplers) = c;
      l.kinds += "l";
    } else if (const auto* t = std::get_if<plt::Text>(&a)) {
      l.labels.push_back(t);
      // A run of texts adds only one letter, so "sslt" holds whatever the number of node labels.
      if (l.kinds.empty() || l.kinds.back() != 't') l.kinds += "t";
    }
  }
  return l;
}

std::string label_texts(const Layers& l) {
  std::string out;
  for (const auto* t : l.labels) {
    if (!out.empty()) out += ' ';
    out += t->text;
  }
  return out;
}

// Reads the mapped fill values, so it may only be called on a scatter whose fill is
// Scatter::Mapped, since std::get throws otherwise. NaN, the value of an unlabelled node, is
// written as "nan".
std::string values(const plt::Scatter& s) {
  std::string out;
  for (double v : std::get<plt::Scatter::Mapped>(s.fill).values) {
    if (!out.empty()) out += ' ';
    out += std::isnan(v) ? std::string("nan") : base::repr_real(v);
  }
  return out;
}

// A figure of its own for each drawing (G3map draws into the axes given).
struct Drawing {
  // fig is declared before ax, so it is built first and add_subplot has a figure to add to.
  Drawing() : fig(1, plt::FigureOptions{.width = 6, .height = 5}), ax(fig.add_subplot(111)) {}
  plt::Figure fig;
  plt::Axes& ax;
};

// Odd rows sit half a place to the right and each row lies one unit lower. Every coupler joins a
// node of an even row to one of the odd row beside it, and T0C0 and T1C0 share T1Q0.
TEST(Lattice, PlacesAndCouplerTableOfThreeRowsOfTwo) {
  std::string places;
  for (const auto& n : korvendal::group::lattice_nodes(3, 2))
    places += n.name + "(" + base::repr_real(n.x) + "," + base::repr_real(n.y) + ") ";
  EXPECT_EQ(places, "T0Q0(0.0,0.0) T0Q1(1.0,0.0) T1Q0(0.5,-1.0) T1Q1(1.5,-1.0) T2Q0(0.0,-2.0) T2Q1(1.0,-2.0) ");
  EXPECT_EQ(table(korvendal::group::lattice_couplers(3, 2)),
            "T0C0=(T0Q0,T1Q0) T1C0=(T2Q0,T1Q0) T0C1=(T0Q1,T1Q0) T1C1=(T2Q1,T1Q0) T0C2=(T0Q1,T1Q1) T1C2=(T2Q1,T1Q1)");
}

// Twelve rows of six give 72 nodes and 121 couplers, and eleven rows give 66 and 110. A single row
// has no second row to couple to, and one node per row still couples the middle node to both
// others.
TEST(Lattice, SizesOfTheChipsAndTheEdges) {
  EXPECT_EQ(korvendal::group::lattice_nodes(12, 6).size(), 72u);
  EXPECT_EQ(korvendal::group::lattice_couplers(12, 6).size(), 121u);
  EXPECT_EQ(korvendal::group::lattice_nodes(11, 6).size(), 66u);
  const auto defaults = korvendal::group::lattice_couplers(11, 6);
  EXPECT_EQ(defaults.size(), 110u);
  EXPECT_EQ(table(defaults, 4), "T0C0=(T0Q0,T1Q0) T1C0=(T2Q0,T1Q0) T0C1=(T0Q1,T1Q0) T1C1=(T2Q1,T1Q0)");
  EXPECT_TRUE(korvendal::group::lattice_couplers(1, 6).empty());
  EXPECT_EQ(table(korvendal::group::lattice_couplers(3, 1)), "T0C0=(T0Q0,T1Q0) T1C0=(T2Q0,T1Q0)");
}

TEST(G3map, LayersInOrderWithTheLatticeAsGoldenScene) {
  Drawing d;
  const plt::Scatter& colored = G3map({.lines = 3, .qinlines = 2, .ax = &d.ax});
  const Layers l = layers(d.ax);
  EXPECT_EQ(l.kinds, "sslt");  // no highlight without c_label
  EXPECT_EQ(&colored, l.colored);
  EXPECT_EQ(l.base->fill_at(0), plt::parse_color("w"));
  EXPECT_EQ(l.base->edge, plt::parse_color("tab:grey"));
  EXPECT_EQ(l.base->linewidth, 0.2);
  EXPECT_EQ(l.base->sizes, std::vector<double>{800});
  EXPECT_EQ(colored.fill_at(5), plt::parse_color("tab:blue"));
  EXPECT_EQ(l.couplers->widths, std::vector<double>{5});
  EXPECT_EQ(label_texts(l), "T0Q0 T0Q1 T1Q0 T1Q1 T2Q0 T2Q1");
  EXPECT_EQ(l.labels[0]->color, plt::parse_color("w"));
  EXPECT_EQ(l.labels[0]->size, 10);
  EXPECT_EQ(l.labels[0]->box->face.a, 0);  // the default box is invisible
  test_support::expect_golden("korvendal/task/utils/group/golden/g3map_3x2.json", d.fig.to_json());
}

// In the three-by-two table, T1Q0 is in four couplers and T0Q0 only in T0C0, one of those four. So
// both deletion sets leave the same two couplers, T0C2 and T1C2, and drop one disc and one label
// per deleted node.
TEST(G3map, RemovedNodesTakeTheirCouplersAlong) {
  for (const auto& del : {std::vector<std::string>{"T1Q0"}, std::vector<std::string>{"T0Q0", "T1Q0"}}) {
    Drawing d;
    G3map({.lines = 3, .qinlines = 2, .q_del = del, .ax = &d.ax});
    const Layers l = layers(d.ax);
    EXPECT_EQ(l.base->x.size(), 6 - del.size());
    EXPECT_EQ(l.couplers->segments,
              (std::vector<plt::Polyline>{{{1, 0}, {1.5, -1}}, {{1, -2}, {1.5, -1}}}));  // T0C2, T1C2
    EXPECT_EQ(l.labels.size(), 6 - del.size());
  }
}

TEST(G3map, TwelveLinesOfSixHaveTwoDiscLayersAndAllCouplers) {
  Drawing d;
  G3map({.lines = 12, .qinlines = 6, .c_label = base::list({"T0C0", "T10C10"}), .ax = &d.ax});
  const Layers l = layers(d.ax);
  EXPECT_EQ(l.kinds, "ssllt");
  EXPECT_EQ(l.base->x.size(), 72u);
  EXPECT_EQ(l.colored->x.size(), 72u);
  EXPECT_EQ(l.couplers->segments.size(), 121u);
  // T0C0 runs from (0,0) to (0.5,-1) and T10C10 from (5,-10) to (5.5,-11). The highlight and the
  // couplers each carry a single colour for all their segments.
  EXPECT_EQ(l.highlighted->segments,
            (std::vector<plt::Polyline>{{{0, 0}, {0.5, -1}}, {{5, -10}, {5.5, -11}}}));
  EXPECT_EQ(l.highlighted->colors, std::vector<plt::Rgba>{plt::parse_color("tab:blue")});
  EXPECT_EQ(l.couplers->colors, std::vector<plt::Rgba>{plt::parse_color("tab:grey")});
}

// Text labels count as 0 for the colour and unlabelled nodes are NaN. The scale runs from the
// smallest value to the largest, so T0Q0 ("Q0", 0) gets the colormap's bottom and T1Q1 (5.25) its
// top. Only labelled nodes get a text, placed at the node.
TEST(G3map, LabelsColourTheirNodesAndTextsCountZero) {
  Drawing d;
  G3map({.lines = 3, .qinlines = 2, .q_label = base::dict({{"T0Q0", "Q0"}, {"T1Q1", 5.25}}), .ax = &d.ax});
  const Layers l = layers(d.ax);
  EXPECT_EQ(values(*l.colored), "0.0 nan nan 5.25 nan nan");
  EXPECT_EQ(l.colored->fill_at(1), std::nullopt);  // unfilled: the white disc shows
  EXPECT_EQ(*l.colored->fill_at(0), plt::Colormap::named("YlGnBu").at(0));
  EXPECT_EQ(*l.colored->fill_at(3), plt::Colormap::named("YlGnBu").at(1));
  EXPECT_EQ(label_texts(l), "Q0 5.25");
  EXPECT_EQ(l.labels[1]->x, 1.5);
  EXPECT_EQ(l.labels[1]->y, -1);

  Drawing empty;
  // An empty mapping of labels and an empty list of couplers draw neither labels nor a highlight,
  // and every coloured disc stays plain tab:blue.
  G3map({.lines = 3, .qinlines = 2, .q_label = Value(base::Dict{}), .c_label = base::list({}), .ax = &empty.ax});
  const Layers e = layers(empty.ax);
  EXPECT_EQ(e.kinds, "ssl");  // no highlight, no label
  EXPECT_EQ(e.colored->fill_at(0), plt::parse_color("tab:blue"));

  // A mapping highlights its keys; the label box takes the options.
  Drawing boxed;
  // The values of a coupler mapping are ignored and its ec sets the highlight colour. fc with
  // alpha sets the label box face.
  G3map({.lines = 3,
         .qinlines = 2,
         .q_label = base::dict({{"T2Q1", 7}}),
         .c_label = base::dict({{"T1C2", "anything"}}),
         .c_label_options = base::dict({{"ec", "grey"}}),
         .q_label_options = base::dict({{"ec", "k"}, {"fc", "#ffff00"}, {"alpha", 0.5}, {"pad", 0.5}}),
         .q_cmap = "viridis",
         .ax = &boxed.ax});
  const Layers b = layers(boxed.ax);
  EXPECT_EQ(b.highlighted->segments, (std::vector<plt::Polyline>{{{1, -2}, {1.5, -1}}}));
  EXPECT_EQ(b.highlighted->colors[0], plt::parse_color("grey"));
  EXPECT_EQ(b.labels[0]->text, "7");
  EXPECT_EQ(b.labels[0]->box->face, plt::parse_color("#ffff00").with_alpha(0.5));
  EXPECT_EQ(b.labels[0]->box->pad, 0.5);
  EXPECT_EQ(std::get<plt::Scatter::Mapped>(b.colored->fill).cmap, "viridis");
}

// Without axes, G3map opens one figure of its default size, 10 by 9.1 for two rows of two. Given
// axes, it opens none even with figsize set. close_all at both ends keeps other tests' figures out
// of the count.
TEST(G3map, NewFigureOfItsSizeOnlyWithoutAxes) {
  plt::close_all();
  G3map({.lines = 2, .qinlines = 2});
  ASSERT_EQ(plt::open_figures().size(), 1u);
  EXPECT_EQ(plt::gcf()->width(), 10);
  EXPECT_EQ(plt::gcf()->height(), 9.1);
  Drawing d;
  G3map({.lines = 2, .qinlines = 2, .figsize = {3, 3}, .ax = &d.ax});
  EXPECT_EQ(plt::open_figures().size(), 1u);
  plt::close_all();
}

TEST(G3map, ErrorsAndWhereTheyStopTheDrawing) {
  plt::close_all();
  // The default lattice has no node Q5. The figure is made before the deletions are checked, so
  // one empty figure remains open.
  expect_error<base::KeyError>([] { G3map({.q_del = {"Q5"}}); }, "'Q5'");
  ASSERT_EQ(plt::open_figures().size(), 1u);  // the figure was made and stays empty
  EXPECT_TRUE(plt::gcf()->gca().artists().empty());
  plt::close_all();

  Drawing d;
  // A node named twice in q_del is a KeyError naming that node.
  expect_error<base::KeyError>([&] { G3map({.lines = 3, .qinlines = 2, .q_del = {"T0Q0", "T0Q0"}, .ax = &d.ax}); },
                               "'T0Q0'");
  expect_error<base::TypeError>(
      [&] { G3map({.lines = 3, .qinlines = 2, .q_label = base::dict({{"T0Q0", base::list({1})}}), .ax = &d.ax}); },
      "G3map: the label of 'T0Q0' must be a text or a number, not list");
  expect_error<base::TypeError>(
      [&] { G3map({.lines = 3, .qinlines = 2, .q_label_options = base::dict({{"boxstyle", "round"}}), .ax = &d.ax}); },
      "G3map: unknown label box property 'boxstyle'");
  // The deletions, label types and box options are all checked before the first artist is drawn,
  // so these four failures leave the axes empty.
  EXPECT_TRUE(d.ax.artists().empty());
  // A coupler that is not in the table: the first three layers are drawn.
  expect_error<base::KeyError>(
      [&] { G3map({.lines = 3, .qinlines = 2, .c_label = base::list({"T0C2", "T2C0"}), .ax = &d.ax}); }, "'T2C0'");
  EXPECT_EQ(layers(d.ax).kinds, "ssl");
  Drawing removed;
  expect_error<base::KeyError>([&] {
    // T0C0 touches T1Q0, so once T1Q0 is removed T0C0 is no longer in the table and highlighting
    // it is a KeyError.
    G3map({.lines = 3, .qinlines = 2, .c_label = base::list({"T0C0"}), .q_del = {"T1Q0"}, .ax = &removed.ax});
  }, "'T0C0'");
  // A label for a node that is not drawn fails at the labels.
  Drawing label;
  expect_error<base::KeyError>(
      [&] { G3map({.lines = 3, .qinlines = 2, .q_label = base::dict({{"T1Q1", "a"}, {"T5Q0", "b"}}), .ax = &label.ax}); },
      "'T5Q0'");
  // Labels are drawn in mapping order until the unknown node, so T1Q1's "a" stays on the axes.
  EXPECT_EQ(label_texts(layers(label.ax)), "a");
}

TEST(G3map, RenderedFilesShowDiscsCouplersAndHighlight) {
  plt::Figure fig(1, {5, 4, 100});
  plt::Axes& ax = fig.add_subplot(111);
  G3map({.lines = 4,
         .qinlines = 3,
         .q_label = base::dict({{"T0Q0", 0.0}, {"T1Q1", 1.0}, {"T2Q2", "text"}}),
         .c_label = base::list({"T1C2"}),
         .c_label_options = base::dict({{"ec", "red"}}),
         .ax = &ax});
  const auto png = test_support::plot::expect_files(fig, "g3map_4x3");
  using test_support::plot::expect_color;
  // The labels 0.0, 1.0 and a text (counted as 0) make 0 and 1 the ends of the scale, so each
  // labelled disc takes the colormap's bottom or top.
  const auto ylgnbu = [](double f) { return plt::Colormap::named("YlGnBu").at(f); };
  // Discs just below their labels; T0Q1 has no label value and stays white.
  expect_color(png, fig, 0, 0, 0, ylgnbu(0), 0, "T0Q0, lowest value", 0, -9);
  expect_color(png, fig, 0, 1.5, -1, ylgnbu(1), 0, "T1Q1, highest value", 0, -9);
  expect_color(png, fig, 0, 2, -2, ylgnbu(0), 0, "T2Q2, a text", 0, -9);
  expect_color(png, fig, 0, 1, 0, plt::parse_color("w"), 0, "T0Q1, unlabelled", 0, -9);
  // T1C2 joins T2Q1 (1, -2) and T1Q1 (1.5, -1): highlighted midway; T0C0 in grey.
  expect_color(png, fig, 0, 1.25, -1.5, plt::parse_color("red"), 0, "highlighted coupler");
  // T0C0 joins T0Q0 (0, 0) and T1Q0 (0.5, -1), so its middle is (0.25, -0.5).
  expect_color(png, fig, 0, 0.25, -0.5, plt::parse_color("tab:grey"), 0, "ordinary coupler");
}

}  // namespace
