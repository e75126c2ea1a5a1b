// fill_layout and draw: positions made three-dimensional, couplers placed
// between their qubits, shapes projected through the camera and stacked by
// height, styles and their errors, the scene as a golden file and its
// rendered files.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/scene.hpp"
#include "platform/vedez/plot_layout.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/plot/figure_files.hpp"

namespace {

using base::Value;
using platform::vedez::draw;
using platform::vedez::fill_layout;
namespace plt = platform::plot;
using test_support::expect_error;

// Two layers: Q0, Q1 and Q4 at height 0, Q2 and Q3 above Q0 and Q1 at
// height 1; C0 along x, C3 along y, C1 between the layers, C2 in the top one.
Value two_layers() {
  // q wraps a position in a qubit entry and c builds a coupler entry. The positions mix ints, a
  // tuple, floats and a two-number list (Q4), so that fill_layout's turning of every form into
  // three floats is exercised.
  auto q = [](Value pos) { return base::dict({{"pos", pos}}); };
  auto c = [](const char* a, const char* b) { return base::dict({{"qubits", base::list({a, b})}}); };
  return base::dict({{"qubits", base::dict({{"Q0", q(base::list({0, 0, 0}))},
                                            {"Q1", q(base::list({1, 0, 0}))},
                                            {"Q2", q(base::tuple({0, 0, 1}))},
                                            {"Q3", q(base::list({1.0, 0.0, 1.0}))},
                                            {"Q4", q(base::list({0, 1}))}})},
                     {"couplers", base::dict({{"C0", c("Q0", "Q1")},
                                              {"C1", c("Q0", "Q2")},
                                              {"C2", c("Q2", "Q3")},
                                              {"C3", c("Q0", "Q4")}})}});
}

// Q1 and Q4 have no entry, so their defaults show: radius 0.25, colour tab:blue and their own
// names as text. C0's text_color "w" comes back as #ffffff, and Q2's size 6 is checked on its
// text.
Value style() {
  return base::dict({{"Q0", base::dict({{"text", "q0"}, {"radius", 0.15}, {"color", "#66EEF0"}})},
                     {"Q2", base::dict({{"radius", 0.15}, {"color", "#55CCBB"}, {"size", 6}})},
                     {"Q3", base::dict({{"radius", 0.15}, {"color", "#55CCBB"}})},
                     {"C0", base::dict({{"text", "C0"}, {"width", 0.15}, {"text_color", "w"}, {"color", "#336699"}})},
                     {"C1", base::dict({{"width", 0.15}, {"color", "#224477"}})},
                     {"C2", base::dict({{"width", 0.15}, {"color", "#113366"}})},
                     {"C3", base::dict({{"text", "C3"}, {"width", 0.15}})}});
}

// The camera sits above x -50, y -30 at height 100. As the expectations below show, a point at
// height h is scaled away from the camera's x and y by f = 100 / (100 - h), so height 1 gives f =
// 100/99 and height 0 leaves points unchanged.
constexpr std::array<double, 3> kCamera{-50, -30, 100};

// Gives one letter per artist in draw order: "o" for a circle patch, "=" for any other patch and
// "t" for a text. Other artist kinds add nothing, so the string shows the stacking order at a
// glance.
std::string kinds(const plt::Axes& ax) {
  std::string out;
  for (const auto& a : ax.artists()) {
    if (const auto* p = std::get_if<plt::Patch>(&a)) out += p->shape == plt::PatchShape::Circle ? "o" : "=";
    if (std::get_if<plt::Text>(&a)) out += "t";
  }
  return out;
}

// Integer and two-number positions come back as three floats, with Q4's missing height set to 0.0.
// A coupler's pos is the midpoint of its qubits, so C1 between (0,0,0) and (0,0,1) gives
// [0,0,0.5]. Each qubit lists its couplers in coupler order.
TEST(FillLayout, PositionsBecomeTriplesAndCouplersSitBetweenTheirQubits) {
  const Value layout = two_layers();
  const Value filled = fill_layout(layout);
  EXPECT_EQ(filled["qubits"]["Q0"]["pos"].repr(), "[0.0, 0.0, 0.0]");
  EXPECT_EQ(filled["qubits"]["Q2"]["pos"].repr(), "[0.0, 0.0, 1.0]");
  EXPECT_EQ(filled["qubits"]["Q4"]["pos"].repr(), "[0.0, 1.0, 0.0]");
  EXPECT_EQ(filled["qubits"]["Q0"]["couplers"].repr(), "['C0', 'C1', 'C3']");
  EXPECT_EQ(filled["couplers"]["C1"]["pos"].repr(), "[0.0, 0.0, 0.5]");
  EXPECT_EQ(filled["couplers"]["C2"]["pos"].repr(), "[0.5, 0.0, 1.0]");
  // Comparing with a freshly built layout shows that fill_layout worked on a copy.
  EXPECT_EQ(layout, two_layers());  // the given layout is not changed
}

TEST(FillLayout, NamesTheEntryItCannotPlace) {
  // Replaces only Q0's entry, so every message names Q0. The cases cover a missing pos, four
  // numbers, a non-number and a string instead of a sequence.
  auto with_q0 = [](Value entry) {
    Value l = two_layers();
    l["qubits"]["Q0"] = std::move(entry);
    return l;
  };
  expect_error<base::ValueError>([&] { fill_layout(with_q0(Value(base::Dict{}))); }, "fill_layout: qubit 'Q0' has no 'pos'");
  expect_error<base::ValueError>([&] { fill_layout(with_q0(base::dict({{"pos", base::list({1, 2, 3, 4})}}))); },
                                 "fill_layout: the 'pos' of qubit 'Q0' must hold 2 or 3 numbers, not [1, 2, 3, 4]");
  expect_error<base::TypeError>([&] { fill_layout(with_q0(base::dict({{"pos", base::list({1, "y"})}}))); },
                                "fill_layout: the 'pos' of qubit 'Q0' must hold numbers, not 'y'");
  expect_error<base::TypeError>([&] { fill_layout(with_q0(base::dict({{"pos", "0,0"}}))); },
                                "fill_layout: the 'pos' of qubit 'Q0' must be a sequence of numbers, not str");
  // A coupler with a single qubit is a ValueError; a coupler naming an unknown qubit is a KeyError
  // whose message is only the quoted name.
  Value one_end = two_layers();
  one_end["couplers"]["C2"]["qubits"] = base::list({"Q2"});
  expect_error<base::ValueError>([&] { fill_layout(one_end); },
                                 "fill_layout: coupler 'C2' must name at least two qubits, not ['Q2']");
  Value stray = two_layers();
  stray["couplers"]["C2"]["qubits"] = base::list({"Q2", "Q9"});
  expect_error<base::KeyError>([&] { fill_layout(stray); }, "'Q9'");
}

TEST(Draw, ProjectsThroughTheCameraAndStacksByHeight) {
  plt::Figure fig(1, {4, 4, 100});
  plt::Axes& ax = fig.add_subplot(111);
  draw(fill_layout(two_layers()), style(), ax, kCamera, plt::Origin::Upper);
  // Height 0 (bars, then discs), the bar between the layers, the top layer;
  // then the texts in the same order (C1 and C2 have none).
  EXPECT_EQ(kinds(ax), "==ooo==oottttttt");
  const auto& arts = ax.artists();
  // The artists are C0, C3, Q0, Q1, Q4 (height 0), C1, C2, Q2, Q3, so index 7 is Q2. At height 1,
  // f = 100/99 gives x = -50 + (0 + 50)·f, and its radius grows by the same f.
  const auto& q2 = std::get<plt::Patch>(arts[7]);
  const double f = 100.0 / 99.0;
  EXPECT_DOUBLE_EQ(q2.points[0].x, -50 + 50 * f);
  EXPECT_DOUBLE_EQ(q2.points[0].y, -30 + 30 * f);
  EXPECT_DOUBLE_EQ(q2.radius, 0.15 * f);
  EXPECT_EQ(q2.face.hex(), "#55ccbb");
  // Q0 is at height 0, where f is 1, so it keeps its place and its styled radius.
  const auto& q0 = std::get<plt::Patch>(arts[2]);
  EXPECT_EQ(q0.points[0], (plt::Point{0, 0}));
  EXPECT_DOUBLE_EQ(q0.radius, 0.15);
  EXPECT_DOUBLE_EQ(std::get<plt::Patch>(arts[3]).radius, 0.25);  // Q1 unstyled
  EXPECT_EQ(std::get<plt::Patch>(arts[3]).face, plt::parse_color("tab:blue"));
  // C0 along x at height 0: a bar 0.15 wide from Q0 to Q1.
  const auto& c0 = std::get<plt::Patch>(arts[0]);
  // The corners lie 0.075 (half of the width 0.15) on either side of y 0, going out along x and
  // back.
  EXPECT_EQ(c0.points, (plt::Polyline{{0, 0.075}, {1, 0.075}, {1, -0.075}, {0, -0.075}}));
  EXPECT_EQ(c0.face.hex(), "#336699");
  EXPECT_EQ(std::get<plt::Patch>(arts[5]).face.hex(), "#224477");  // C1, between the layers
  std::vector<std::string> texts;
  std::vector<double> turns;
  // The texts start at index 9, after the nine patches.
  for (std::size_t i = 9; i < arts.size(); ++i) {
    const auto& t = std::get<plt::Text>(arts[i]);
    texts.push_back(t.text);
    turns.push_back(t.rotation);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"C0", "C3", "q0", "Q1", "Q4", "Q2", "Q3"}));
  EXPECT_EQ(turns, (std::vector<double>{0, 90, 0, 0, 0, 0, 0}));  // C3 runs along y, read upright
  const auto& c0_text = std::get<plt::Text>(arts[9]);
  EXPECT_EQ(c0_text.color.hex(), "#ffffff");
  // 0.5 is the midpoint of Q0 at x 0 and Q1 at x 1, which stay unscaled at height 0.
  EXPECT_EQ(c0_text.x, 0.5);
  EXPECT_EQ(std::get<plt::Text>(arts[14]).size, 6);  // Q2's own size
  EXPECT_EQ(ax.aspect(), plt::Aspect::Equal);
  EXPECT_FALSE(ax.axis_on());
  // Origin::Upper reverses the y limits.
  EXPECT_GT(ax.ylim().lo, ax.ylim().hi);  // the smallest y at the top
  // The limits take in the left edge of Q0's disc at -0.15 and reach past Q3's projected centre
  // -50 + 51·f plus its radius.
  EXPECT_LT(ax.xlim().lo, -0.15);
  EXPECT_GT(ax.xlim().hi, -50 + 51 * f + 0.15);
}

TEST(Draw, WithoutCameraDropsHeightAndLowerOriginKeepsYUp) {
  plt::Figure fig(1, {4, 4, 100});
  plt::Axes& ax = fig.add_subplot(111);
  // With no camera, Q2's height 1 is simply dropped, and the empty style leaves the default radius
  // 0.25.
  draw(fill_layout(two_layers()), Value(base::Dict{}), ax, std::nullopt, plt::Origin::Lower);
  const auto& q2 = std::get<plt::Patch>(ax.artists()[7]);
  EXPECT_EQ(q2.points[0], (plt::Point{0, 0}));
  EXPECT_DOUBLE_EQ(q2.radius, 0.25);
  EXPECT_LT(ax.ylim().lo, ax.ylim().hi);
  // Unstyled couplers carry no text; unstyled qubits their names.
  EXPECT_EQ(kinds(ax), "==ooo==oottttt");
  // No coupler has text, so index 9 is the first qubit text, Q0's.
  EXPECT_EQ(std::get<plt::Text>(ax.artists()[9]).rotation, 0);  // Q0
  // C3 runs along y; with y up its text still reads upright.
  plt::Figure other(2, {4, 4, 100});
  plt::Axes& ax2 = other.add_subplot(111);
  // Only C3 is styled with text, so its text is the first, at index 9.
  draw(fill_layout(two_layers()), base::dict({{"C3", base::dict({{"text", "C3"}})}}), ax2, std::nullopt,
       plt::Origin::Lower);
  EXPECT_EQ(std::get<plt::Text>(ax2.artists()[9]).rotation, 90);
}

TEST(Draw, BadStylesAndPlacesFailBeforeAnythingIsDrawn) {
  // Every call uses the same axes. The final check that they hold no artists shows that each
  // failure comes before draw adds anything. A camera at height 1 fails because Q2 must lie
  // strictly below it, and a layout without 'qubits' fails with a hint to use fill_layout.
  const Value filled = fill_layout(two_layers());
  plt::Figure fig(1, {4, 4, 100});
  plt::Axes& ax = fig.add_subplot(111);
  auto styled = [](const char* name, Value entry) { return base::dict({{name, std::move(entry)}}); };
  expect_error<base::ValueError>([&] { draw(filled, styled("Q3", base::dict({{"radious", 1}})), ax, kCamera, plt::Origin::Upper); },
                                 "draw: unknown style key 'radious' of qubit 'Q3'");
  expect_error<base::ValueError>([&] { draw(filled, styled("C2", base::dict({{"radius", 1}})), ax, kCamera, plt::Origin::Upper); },
                                 "draw: unknown style key 'radius' of coupler 'C2'");
  expect_error<base::ValueError>([&] { draw(filled, styled("C2", base::dict({{"color", "#12345"}})), ax, kCamera, plt::Origin::Upper); },
                                 "unknown colour '#12345'");
  expect_error<base::TypeError>([&] { draw(filled, styled("Q1", base::dict({{"radius", "big"}})), ax, kCamera, plt::Origin::Upper); },
                                "draw: style radius of 'Q1' must be a number, not str");
  expect_error<base::ValueError>([&] { draw(filled, styled("Q1", base::dict({{"radius", -0.1}})), ax, kCamera, plt::Origin::Upper); },
                                 "draw: style radius of 'Q1' must be finite and not negative, not -0.1");
  expect_error<base::TypeError>([&] { draw(filled, styled("Q1", Value(0.2)), ax, kCamera, plt::Origin::Upper); },
                                "draw: the style of 'Q1' must be a mapping, not float");
  expect_error<base::TypeError>([&] { draw(filled, base::list({}), ax, kCamera, plt::Origin::Upper); },
                                "draw: the style must be a mapping, not list");
  expect_error<base::ValueError>([&] { draw(filled, Value(base::Dict{}), ax, std::array<double, 3>{0, 0, 1}, plt::Origin::Upper); },
                                 "draw: 'Q2' at height 1.0 is not below the camera at height 1.0");
  expect_error<base::ValueError>([&] { draw(Value(base::Dict{}), Value(base::Dict{}), ax, kCamera, plt::Origin::Upper); },
                                 "draw: the layout has no 'qubits' mapping (fill it with fill_layout)");
  EXPECT_TRUE(ax.artists().empty());
}

TEST(Draw, SceneAndRenderedFiles) {
  plt::Figure fig(1, {4, 4, 100});
  plt::Axes& ax = fig.add_subplot(111);
  draw(fill_layout(two_layers()), style(), ax, kCamera, plt::Origin::Upper);
  // The scene is compared with a golden JSON file and then rendered, and single pixels are checked
  // at data coordinates.
  test_support::expect_golden("platform/vedez/golden/draw_two_layers.json", fig.to_json());
  const auto png = test_support::plot::expect_files(fig, "layout_two_layers");
  const double f = 100.0 / 99.0;
  // Q3 (top layer, drawn over C2's end) and the middle of C1 between the layers.
  test_support::plot::expect_color(png, fig, 0, -50 + 51 * f, -30 + 30 * f + 0.1, plt::parse_color("#55CCBB"), 0,
                                   "Q3 below its text");
  // x 0.3 lies on C0's bar but away from its text at 0.5; (1.0, 0.7) falls on no shape, so it is
  // the white background.
  test_support::plot::expect_color(png, fig, 0, 0.3, 0.0, plt::parse_color("#336699"), 0, "C0 beside its text");
  test_support::plot::expect_color(png, fig, 0, 1.0, 0.7, plt::parse_color("w"), 0, "background");
}

}  // namespace
