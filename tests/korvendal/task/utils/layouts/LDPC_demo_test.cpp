// The LDPC chip's demonstration drawing: its figure, the discs and bars with
// their colours and texts, the upper layer standing off the lower one, and
// the rendered files.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "korvendal/task/utils/layouts/LDPC_demo.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"
#include "support/plot/figure_files.hpp"

namespace {

namespace LDPC = korvendal::layouts::LDPC;
namespace plt = platform::plot;

struct Drawn {
  std::map<std::string, const plt::Patch*> shapes;  // by the text drawn on them
  int discs = 0, bars = 0;
};

// Texts sit on their shapes: match each text to the shape drawn in the same
// place of the order (shapes first, texts after, both in drawing order).
Drawn drawn(const plt::Axes& ax) {
  Drawn d;
  std::vector<const plt::Patch*> patches;
  std::vector<const plt::Text*> texts;
  for (const auto& a : ax.artists()) {
    if (const auto* p = std::get_if<plt::Patch>(&a)) {
      patches.push_back(p);
      (p->shape == plt::PatchShape::Circle ? d.discs : d.bars) += 1;
    }
    if (const auto* t = std::get_if<plt::Text>(&a)) texts.push_back(t);
  }
  EXPECT_EQ(patches.size(), texts.size());  // every element of the demonstration has a text
  for (std::size_t i = 0; i < std::min(patches.size(), texts.size()); ++i) d.shapes[texts[i]->text] = patches[i];
  return d;
}

TEST(LdpcDemonstration, DrawsEveryQubitAndCouplerInItsColour) {
  plt::close_all();
  const auto demo = LDPC::demonstration();
  EXPECT_EQ(plt::gcf(), demo.fig);
  EXPECT_EQ(demo.fig->width(), 10);
  EXPECT_EQ(demo.fig->height(), 10);
  ASSERT_EQ(demo.fig->axes().size(), 1u);
  const Drawn d = drawn(*demo.ax);
  EXPECT_EQ(d.discs, 60);
  EXPECT_EQ(d.bars, 128);
  EXPECT_EQ(d.shapes.at("C0")->face.hex(), "#336699");
  EXPECT_EQ(d.shapes.at("C98")->face.hex(), "#224477");
  EXPECT_EQ(d.shapes.at("C49")->face.hex(), "#113366");
  EXPECT_EQ(d.shapes.at("Q30")->face.hex(), "#55ccbb");
  EXPECT_EQ(d.shapes.at("Q29")->face.hex(), "#66eef0");
  // Layer 0 as the layout places it; layer 1 seen from (-50, -30, 100).
  EXPECT_EQ(d.shapes.at("Q7")->points[0], (plt::Point{2, 1}));
  EXPECT_DOUBLE_EQ(d.shapes.at("Q7")->radius, 0.15);
  const double f = 100.0 / 99.0;
  EXPECT_DOUBLE_EQ(d.shapes.at("Q37")->points[0].x, -50 + 52 * f);
  EXPECT_DOUBLE_EQ(d.shapes.at("Q37")->points[0].y, -30 + 31 * f);
  EXPECT_DOUBLE_EQ(d.shapes.at("Q37")->radius, 0.15 * f);
  // Row 0 at the top.
  EXPECT_GT(demo.ax->ylim().lo, demo.ax->ylim().hi);
  EXPECT_FALSE(demo.ax->axis_on());
  plt::close_all();
}

TEST(LdpcDemonstration, RenderedFilesShowTheDiscsAndBars) {
  plt::close_all();
  const auto demo = LDPC::demonstration();
  const auto png = test_support::plot::expect_files(*demo.fig, "ldpc_demonstration");
  const double f = 100.0 / 99.0;
  // Beside the texts: a layer-0 disc (away from the bar rising from it to the
  // upper layer), a layer-1 disc, a bar of layer 0 (C0, Q0 to Q1) and an
  // empty place.
  test_support::plot::expect_color(png, *demo.fig, 0, 1.92, 0.93, plt::parse_color("#66EEF0"), 0, "Q7");
  test_support::plot::expect_color(png, *demo.fig, 0, -50 + 52 * f, -30 + 31 * f + 0.1, plt::parse_color("#55CCBB"),
                                   0, "Q37");
  test_support::plot::expect_color(png, *demo.fig, 0, 0.25, 0, plt::parse_color("#336699"), 0, "C0");
  test_support::plot::expect_color(png, *demo.fig, 0, 4.9, 5.6, plt::parse_color("w"), 0, "outside the chip");
  plt::close_all();
}

}  // namespace
