// Colours, colour maps, normalisation and tick texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/font_metrics.hpp"
#include "platform/plot/ticks.hpp"
#include "support/expect.hpp"

namespace {

using namespace platform::plot;
using test_support::expect_error;

// Each case pairs a name with the lower-case hex and alpha it parses to; an eight-digit hex
// carries alpha, so "#FF000080" gives 128/255 ≈ 0.502, and "none" is black with alpha 0.
TEST(Color, NamedColours) {
  const struct {
    const char* name;
    const char* hex;
    double alpha;
  } cases[] = {
      {"w", "#ffffff", 1},        {"k", "#000000", 1},        {"red", "#ff0000", 1},     {"blue", "#0000ff", 1},
      {"grey", "#808080", 1},     {"tab:blue", "#1f77b4", 1}, {"tab:grey", "#7f7f7f", 1}, {"tab:gray", "#7f7f7f", 1},
      {"C0", "#1f77b4", 1},       {"C1", "#ff7f0e", 1},       {"C9", "#17becf", 1},      {"#336699", "#336699", 1},
      {"#FF000080", "#ff0000", 128 / 255.0}, {"none", "#000000", 0},
  };
  for (const auto& c : cases) {
    const Rgba color = parse_color(c.name);
    EXPECT_EQ(color.hex(), c.hex) << c.name;
    EXPECT_DOUBLE_EQ(color.a, c.alpha) << c.name;
  }
  // Each of these must raise ValueError quoting the input: C10 lies past C0 to C9, "#12345" has
  // five digits, "#gg0000" is not hex, and so are the unknown tab name and the empty name.
  for (const char* bad : {"C10", "#12345", "#gg0000", "tab:bluish", ""}) {
    expect_error<base::ValueError>([&] { parse_color(bad); }, std::string("unknown colour '") + bad + "'");
  }
}

TEST(Color, ColourMapsRunBetweenTheirPublishedEnds) {
  const struct {
    const char* name;
    const char* first;
    const char* last;
  } cases[] = {{"viridis", "#440154", "#fde725"}, {"YlGnBu", "#ffffd9", "#081d58"}, {"RdBu", "#67001f", "#053061"}};
  for (const auto& c : cases) {
    // Each named map is a 256-entry table, and at() takes a fraction; anything below 0 or above 1
    // is clipped to the first or last entry, so -3 and 7 give the ends.
    const Colormap& map = Colormap::named(c.name);
    EXPECT_EQ(map.table().size(), 256u);
    EXPECT_EQ(map.at(0).hex(), c.first);
    EXPECT_EQ(map.at(1).hex(), c.last);
    EXPECT_EQ(map.at(-3).hex(), c.first);  // clipped
    EXPECT_EQ(map.at(7).hex(), c.last);
  }
  // RdBu is diverging around its near-white middle control colour.
  const Rgba middle = Colormap::named("RdBu").at(0.5);
  EXPECT_NEAR(middle.red8(), 0xf7, 1);
  EXPECT_NEAR(middle.green8(), 0xf7, 1);
  EXPECT_NEAR(middle.blue8(), 0xf7, 1);
  expect_error<base::ValueError>([] { Colormap::named("jet"); }, "unknown colour map 'jet'");
}

// fraction maps lo..hi linearly onto 0..1 and clips, e.g. (4.2 − 4.0) / 0.4 = 0.5, and 5.0 gives
// 1; NaN gives no fraction, and equal limits give 0.
TEST(Color, NormClipsAndTreatsEqualLimitsAsLowest) {
  const Norm heat{4.0, 4.4};
  EXPECT_EQ(heat.fraction(4.0), 0.0);
  EXPECT_EQ(heat.fraction(3.5), 0.0);
  EXPECT_EQ(heat.fraction(4.4), 1.0);
  EXPECT_EQ(heat.fraction(5.0), 1.0);
  EXPECT_NEAR(*heat.fraction(4.2), 0.5, 1e-12);
  EXPECT_EQ(heat.fraction(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ((Norm{2, 2}.fraction(7)), 0.0);
  // A fraction of exactly 1 must land on the table's last entry.
  EXPECT_EQ(Colormap::named("viridis").at(*heat.fraction(4.4)), Colormap::named("viridis").table().back());
}

// 0.6000000000000001 is what 3 × 0.2 gives in double, and the ticks are compared exactly; reversed
// limits still give ticks inside the range, and equal limits give the one value.
TEST(Ticks, RoundStepsInsideTheRange) {
  const struct {
    double lo, hi;
    int max;
    std::vector<double> ticks;
  } cases[] = {
      {0, 1, 9, {0, 0.2, 0.4, 0.6000000000000001, 0.8, 1}},
      {0, 1, 3, {0, 0.5, 1}},
      {-0.5, 3.5, 9, {-0.5, 0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}},
      {3.15, -0.15, 5, {0, 1, 2, 3}},
      {4, 4, 5, {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_ticks(c.lo, c.hi, c.max), c.ticks) << c.lo << " " << c.hi;
}

// One count of decimals serves all ticks, the fewest that tell them apart: 0.25 needs two, so 0
// prints "0.00"; -0.0 prints without its sign; 2e7 prints in exponent form.
TEST(Ticks, FewestDecimalsThatShowEveryPosition) {
  EXPECT_EQ(format_ticks({0, 0.2, 0.4, 0.6000000000000001}), (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6"}));
  EXPECT_EQ(format_ticks({0, 0.25, 0.5}), (std::vector<std::string>{"0.00", "0.25", "0.50"}));
  EXPECT_EQ(format_ticks({-10, 0, 10}), (std::vector<std::string>{"-10", "0", "10"}));
  EXPECT_EQ(format_ticks({-0.0, 1.5}), (std::vector<std::string>{"0.0", "1.5"}));
  EXPECT_EQ(format_ticks({0, 2e7}), (std::vector<std::string>{"0", "2e+07"}));
}

// Widths are glyph advances over 2048 units per em: "H" is 1540/2048 em, and "ii" at size 10 is 2
// × 569/2048 × 10; each of the two CJK glyphs counts 1 em; empty text has no height.
TEST(FontMetrics, EstimatesFromTheFontsAdvances) {
  EXPECT_NEAR(line_width_em("H"), 1540 / 2048.0, 1e-12);
  EXPECT_NEAR(text_extent("ii", 10).width, 2 * 569 / 2048.0 * 10, 1e-12);
  EXPECT_NEAR(text_extent("a\nbb", 10).height, (1.2 + 0.928 + 0.236) * 10, 1e-12);
  EXPECT_NEAR(line_width_em("量子"), 2.0, 1e-12);
  EXPECT_EQ(text_extent("", 10).height, 0);
}

}  // namespace
