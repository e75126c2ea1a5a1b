/*
 * Builds the figures the plotting tests render and the probes that check them. Each scene function
 * makes a fresh Figure through new_figure, draws into its axes and hands the figure back to the
 * caller. scenes() pairs each builder with probes: points paired with the colour expected there.
 * Expected colours come from the same lookups the drawing uses (cmap, parse_color, cycle_color).
 * Translucent fills go through over_white, and those probes allow one level of rounding per
 * channel.
 */
#include "scenes.hpp"

#include <cmath>
#include <limits>

namespace plot_test {

using namespace platform::plot;

namespace {

// Missing values; wherever one sits in the image or in the scatter colours, the probes expect the
// white face.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rgba kWhite{1, 1, 1, 1};

std::unique_ptr<Figure> new_figure(double w, double h) { return std::make_unique<Figure>(1, FigureOptions{w, h, 100}); }

// Colour of a value on a named colormap, given as its fraction between vmin and vmax; in the image
// scene, value 0 with limits -11 and 11 gives (0 + 11) / 22 = 11/22.
Rgba cmap(const char* name, double fraction) { return Colormap::named(name).at(fraction); }

// Two complex-matrix panels as the tomography report draws them: real and
// imaginary parts in "RdBu" with symmetric limits, colour bars, tick labels
// turned vertical in size 7.
std::unique_ptr<Figure> image_colorbar() {
  auto fig = new_figure(6, 3);
  // 3 rows by 4 columns in row order: the NaN at index 6 is row 1, column 2, which the probe at x
  // 2, y 1 expects white; (2, 3) holds 11, exactly vmax.
  Matrix re{3, 4, {0, 1, 2, 3, 4, 5, kNaN, 7, 8, 9, 10, 11}};
  // (0, 0) is -4, at (-4 + 7) / 14 = 3/14 of the colormap; (2, 3) is 7, the top end.
  Matrix im{3, 4, {-4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7}};
  Axes& left = fig->add_subplot(121);
  Axes& right = fig->add_subplot(122);
  const Image& a = left.imshow(re, {.cmap = "RdBu", .vmin = -11, .vmax = 11});
  const Image& b = right.imshow(im, {.cmap = "RdBu", .vmin = -7, .vmax = 7});
  fig->colorbar(a, left);
  fig->colorbar(b, right);
  for (Axes* ax : {&left, &right}) {
    ax->set_xticks({0, 1, 2, 3}, std::vector<std::string>{"II", "IX", "IY", "IZ"});
    ax->set_yticks({0, 1, 2}, std::vector<std::string>{"00", "01", "10"});
    ax->set_xtick_style(90, 7);
    ax->set_ytick_style(0, 7);
  }
  left.set_title("realFidelity_CZ=0.98");
  fig->tight_layout();
  return fig;
}

std::unique_ptr<Figure> histogram() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  // Edges fall at 0, 0.25, 0.5, 0.75 and 1; -0.1 and 1.2 lie outside the range. The first bin gets
  // 0.05, 0.15 and 0.15 (height 3, so the probe at y 1.5 is on the bar) and the second bin gets
  // none, so its probe expects white.
  ax.hist({0.05, 0.15, 0.15, 0.5, 0.95, 1.0, 1.2, -0.1, kNaN},
          {.bins = 4, .range = std::array<double, 2>{0, 1}, .color = "tab:blue", .alpha = 0.7, .label = "values"});
  ax.set_title("Histogram");
  ax.set_xlabel("value");
  ax.set_ylabel("Count");
  ax.legend();
  fig->tight_layout();
  return fig;
}

std::unique_ptr<Figure> lines_steps() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  ax.plot({0, 1, 2, 3}, {0, 1, 1, 0}, {.color = "C0", .width = 4, .label = "line"});
  // Post holds each y until the next x: the step sits at 2 over [0, 1) and at 3 over [1, 2), which
  // the probes at x 0.5 and 1.5 check; width 4 gives them paint to hit.
  ax.step({0, 1, 2, 3}, {2, 3, 2.5, 2}, {.color = "red", .width = 4, .label = "step", .where = StepWhere::Post});
  ax.legend(LegendLocation::LowerRight);
  return fig;
}

// Two layers of discs as the chip map draws them: white discs with grey
// outlines, then discs coloured by value, the NaN one left unfilled.
std::unique_ptr<Figure> scatter_nan() {
  auto fig = new_figure(4, 2);
  Axes& ax = fig->add_subplot(111);
  ax.scatter({0, 1, 2}, {0, 0, 0}, {.sizes = {800}, .color = "w", .edgecolor = "tab:grey", .linewidth = 0.2});
  // The probes expect values 0 and 1, the extremes here, at the colormap's two ends; the NaN disc
  // gets no fill, so the white disc beneath shows.
  ax.scatter({0, 1, 2}, {0, 0, 0}, {.sizes = {800}, .values = std::vector<double>{0, kNaN, 1}, .cmap = "YlGnBu"});
  ax.set_xlim(-1, 3);
  ax.set_ylim(-1, 1);
  ax.set_axis_on(false);
  return fig;
}

std::unique_ptr<Figure> text_boxes() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  ax.set_xlim(0, 10);
  ax.set_ylim(0, 10);
  // Its probe sits 17 points above the anchor, where it should meet the opaque box face rather
  // than a glyph.
  ax.text(5, 6, "4.1234\n(max:4.4950)",
          {.ha = HAlign::Center, .va = VAlign::Center, .size = 12,
           .box = BoxOptions{.edge = "k", .face = "#ffff00", .alpha = 1, .pad = 0.5}});
  // Its probe, also in axes fractions, looks 1.5 points left of and below the anchor, inside the
  // padding, and expects the half-transparent face over white.
  ax.text(0.05, 0.05, "corner",
          {.coords = Coords::Axes, .ha = HAlign::Left, .va = VAlign::Bottom, .color = "red",
           .box = BoxOptions{.edge = "k", .face = "#00ffff", .alpha = 0.5}});
  ax.text(8, 9, "w", {.color = "w"});
  return fig;
}

std::unique_ptr<Figure> spans() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  ax.set_xlim(0, 10);
  ax.set_ylim(0, 10);
  // (3, 3) lies only in this span, (8, 7) only in the horizontal one, and (8, 3) in neither.
  ax.axvspan(2, 4, {.color = "red", .alpha = 0.3, .label = "Neighbor Forbidden (155.0-215.0 MHz)"});
  ax.axhspan(6, 8, {.color = "blue", .alpha = 0.3, .label = "_hidden"});
  ax.legend();
  return fig;
}

std::unique_ptr<Figure> line_collection() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  // One width serves all three segments; the probes avoid the crossing at (0.5, 0.5) and sit at
  // (0.2, 0.2), (0.2, 0.8) and (0.5, 0.25) on the grey, blue and black segments.
  ax.add_collection({{{0, 0}, {1, 1}}, {{0, 1}, {1, 0}}, {{0.5, 0}, {0.5, 1}}},
                    {.colors = {"tab:grey", "tab:blue", "k"}, .widths = {5}, .alpha = 1});
  ax.set_aspect(Aspect::Equal);
  return fig;
}

// Discs and bars in data units, as the chip-layout drawing places them: a
// circle stays round on equal aspect, polygons close themselves, an outline
// is drawn over the face, and a polygon reaching far beyond the axes is cut
// at its edge.
std::unique_ptr<Figure> patches() {
  auto fig = new_figure(4, 3);
  Axes& ax = fig->add_subplot(111);
  // The bar spans x 0 to 2 at half-height 0.1 and is drawn first, so the discs cover its ends; (1,
  // 0) lies on it between the discs, and (1, 0.2) lies above it, on white.
  ax.add_polygon({{0, -0.1}, {2, -0.1}, {2, 0.1}, {0, 0.1}}, {.face = "#336699", .label = "bar"});
  // Drawn over the bar, so (-0.1, 0.1) shows this face, while (0, 0.45), just beyond the 0.4
  // radius, stays white.
  ax.add_circle(0, 0, 0.4, {.face = "#66EEF0", .edge = "k", .linewidth = 2, .label = "disc"});
  ax.add_circle(2, 0, 0.4, {.face = "#55CCBB", .alpha = 0.5});
  // Vertices at ±1e300 must be cut at the axes edge before drawing; the probe at (0, 0.7) lies
  // inside the triangle.
  ax.add_polygon({{-1e300, 0.6}, {1e300, 0.6}, {0, 0.9}}, {.face = "red"});
  ax.set_xlim(-1, 3);
  ax.set_ylim(-1, 1);
  ax.set_aspect(Aspect::Equal);
  ax.legend(LegendLocation::LowerRight);
  return fig;
}

std::unique_ptr<Figure> grid_2x3() {
  auto fig = new_figure(6.4, 4.8);
  AxesGrid grid = fig->add_grid(2, 3);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Panel index r * 3 + c is the probe's axes index; the probe at (0.3, 0.8) lies inside the
      // span and well off the y = x line, and (0.9, 0.5) on panel 5 lies outside the span.
      Axes& ax = grid(r, c);
      const std::string i = std::to_string(r * 3 + c);
      ax.axvspan(0.2, 0.8, {.color = std::string("C").append(i)});
      ax.plot({0, 1}, {0, 1}, {.color = "k"});
      ax.set_title(std::string("panel ").append(i));
      ax.set_xlabel("x");
      ax.set_ylabel("y");
    }
  }
  fig->suptitle("CZ_['Q0', 'Q1'] id=12", 0.995);
  fig->tight_layout();
  return fig;
}

}  // namespace

// Blends each channel with white by alpha and rounds it to one of 256 levels; for cyan at alpha
// 0.5, red becomes 0.5, and 127.5 rounds to 128, giving 128/255, while green and blue stay 1.
Rgba over_white(const Rgba& c) {
  auto mix = [&](double v) { return std::round((v * c.a + (1 - c.a)) * 255) / 255; };
  return {mix(c.r), mix(c.g), mix(c.b), 1};
}

const std::vector<Scene>& scenes() {
  // Probe fields in order: label, axes index, x, y, whether x and y are axes fractions, offset in
  // points, expected colour, tolerance per channel; this static is built once, on the first call.
  static const std::vector<Scene> all = {
      {"image_colorbar",
       image_colorbar,
       {{"cell (0, 0)", 0, 0, 0, false, 0, 0, cmap("RdBu", 11.0 / 22), 0},
        {"cell (2, 3)", 0, 3, 2, false, 0, 0, cmap("RdBu", 1), 0},
        {"NaN cell shows the face", 0, 2, 1, false, 0, 0, kWhite, 0},
        {"imaginary (0, 0)", 1, 0, 0, false, 0, 0, cmap("RdBu", 3.0 / 14), 0},
        {"imaginary (2, 3) at the limit", 1, 3, 2, false, 0, 0, cmap("RdBu", 1), 0}}},
      {"histogram",
       histogram,
       {{"first bar", 0, 0.125, 1.5, false, 0, 0, over_white(Rgba{0x1f / 255.0, 0x77 / 255.0, 0xb4 / 255.0, 0.7}), 1},
        {"empty bin", 0, 0.375, 0.5, false, 0, 0, kWhite, 0},
        {"last bar", 0, 0.875, 0.5, false, 0, 0, over_white(Rgba{0x1f / 255.0, 0x77 / 255.0, 0xb4 / 255.0, 0.7}), 1}}},
      {"lines_steps",
       lines_steps,
       {{"line", 0, 1.5, 1, false, 0, 0, cycle_color(0), 0},
        {"step holds its value", 0, 0.5, 2, false, 0, 0, parse_color("red"), 0},
        {"step after the rise", 0, 1.5, 3, false, 0, 0, parse_color("red"), 0},
        {"background", 0, 0.5, 1.5, false, 0, 0, kWhite, 0}}},
      {"scatter_nan",
       scatter_nan,
       {{"lowest value", 0, 0, 0, false, 0, 0, cmap("YlGnBu", 0), 0},
        {"NaN disc stays white", 0, 1, 0, false, 0, 0, kWhite, 0},
        {"highest value", 0, 2, 0, false, 0, 0, cmap("YlGnBu", 1), 0}}},
      {"text_boxes",
       text_boxes,
       {{"box face above the text", 0, 5, 6, false, 0, 17, parse_color("#ffff00"), 0},
        {"half-transparent box", 0, 0.05, 0.05, true, -1.5, -1.5, over_white(Rgba{0, 1, 1, 0.5}), 1}}},
      {"spans",
       spans,
       {{"vertical span", 0, 3, 3, false, 0, 0, over_white(Rgba{1, 0, 0, 0.3}), 1},
        {"horizontal span", 0, 8, 7, false, 0, 0, over_white(Rgba{0, 0, 1, 0.3}), 1},
        {"outside", 0, 8, 3, false, 0, 0, kWhite, 0}}},
      {"line_collection",
       line_collection,
       {{"grey segment", 0, 0.2, 0.2, false, 0, 0, parse_color("tab:grey"), 0},
        {"blue segment", 0, 0.2, 0.8, false, 0, 0, parse_color("tab:blue"), 0},
        {"black segment", 0, 0.5, 0.25, false, 0, 0, parse_color("k"), 0}}},
      {"patches",
       patches,
       {{"disc face", 0, -0.1, 0.1, false, 0, 0, parse_color("#66EEF0"), 0},
        {"disc inside its radius, not beyond", 0, 0, 0.45, false, 0, 0, kWhite, 0},
        {"bar between the discs", 0, 1, 0, false, 0, 0, parse_color("#336699"), 0},
        {"bar's edge", 0, 1, 0.2, false, 0, 0, kWhite, 0},
        {"half-transparent disc", 0, 2.2, 0.2, false, 0, 0, over_white(Rgba{0x55 / 255.0, 0xcc / 255.0, 0xbb / 255.0, 0.5}), 1},
        {"cut polygon", 0, 0, 0.7, false, 0, 0, parse_color("red"), 0}}},
      {"grid_2x3",
       grid_2x3,
       {{"panel 0", 0, 0.3, 0.8, false, 0, 0, cycle_color(0), 0},
        {"panel 1", 1, 0.3, 0.8, false, 0, 0, cycle_color(1), 0},
        {"panel 2", 2, 0.3, 0.8, false, 0, 0, cycle_color(2), 0},
        {"panel 3", 3, 0.3, 0.8, false, 0, 0, cycle_color(3), 0},
        {"panel 4", 4, 0.3, 0.8, false, 0, 0, cycle_color(4), 0},
        {"panel 5", 5, 0.3, 0.8, false, 0, 0, cycle_color(5), 0},
        {"outside the span", 5, 0.9, 0.5, false, 0, 0, kWhite, 0}}},
  };
  return all;
}

}  // namespace plot_test
