// Rendering: every shared scene to PNG (size, signature, colours at the
// points the scene's own mapping predicts), SVG (parses, right size) and PDF
// (one page, right MediaBox). The files stay in the build folder's
// "plot-gallery" for a person to open.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "platform/plot/render.hpp"
#include "scenes.hpp"
#include "support/plot/figure_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::plot;
using test_support::plot::channels;
using test_support::plot::gallery;
using test_support::plot::Png;
using plot_test::over_white;

TEST(Render, EveryScenePngShowsPredictedColours) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    auto fig = scene.make();
    const Png png = test_support::plot::expect_png(*fig, gallery() / (scene.name + ".png"));
    const FigureLayout layout = fig->layout();
    for (const auto& probe : scene.probes) {
      const Transform& t = layout.axes[probe.axes].transform;
      Point p = probe.axes_fraction ? t.axes_to_pixel(probe.x, probe.y) : t.to_pixel(probe.x, probe.y);
      p.x += probe.dx_pt * px_per_pt(fig->dpi());
      p.y -= probe.dy_pt * px_per_pt(fig->dpi());
      const Rgba got = png.at(static_cast<int>(p.x), static_cast<int>(p.y));
      const int tol = probe.tolerance;
      EXPECT_TRUE(std::abs(got.red8() - probe.color.red8()) <= tol && std::abs(got.green8() - probe.color.green8()) <= tol &&
                  std::abs(got.blue8() - probe.color.blue8()) <= tol)
          << probe.what << " at pixel (" << p.x << ", " << p.y << "): got " << channels(got) << ", expected "
          << channels(probe.color);
    }
  }
}

TEST(Render, ExtremeDataIsDrawnWhereItMeetsTheAxes) {
  Figure fig(1, {3, 3, 100});
  Axes& ax = fig.add_subplot(111);
  // A 2 x 2 image zoomed far into its lower-left cell, a line between two
  // far-away points, a marker and a text far off the page.
  ax.imshow(Matrix{2, 2, {0, 1, 2, 3}},
            {.cmap = "viridis", .origin = Origin::Lower, .aspect = Aspect::Auto,
             .extent = std::array<double, 4>{0, 1e12, 0, 1e12}});
  ax.plot({-1e300, 1e300}, {0.5, 0.5}, {.color = "red", .width = 4});
  ax.scatter({1e300}, {0.5});
  ax.text(1e300, 0.5, "far");
  ax.set_xlim(0, 1);
  ax.set_ylim(0, 1);
  const fs::path path = gallery() / "extreme_data.png";
  fig.savefig(path);
  const Png png(path);
  const Transform t = fig.layout().axes[0].transform;
  const Point cell = t.to_pixel(0.5, 0.25), line = t.to_pixel(0.5, 0.5);
  EXPECT_EQ(channels(png.at(static_cast<int>(cell.x), static_cast<int>(cell.y))), channels(Colormap::named("viridis").at(0)));
  EXPECT_EQ(channels(png.at(static_cast<int>(line.x), static_cast<int>(line.y))), "255,0,0");
}

TEST(Render, HigherZorderIsDrawnOverArtistsAddedLater) {
  Figure fig(1, {3, 3, 100});
  Axes& ax = fig.add_subplot(111);
  // Discs first over lines added after them (as a graph drawing stacks its
  // nodes over its edges); equal zorders keep the order added.
  ax.scatter({0.5}, {0.5}, {.sizes = {2000}, .color = "tab:blue", .zorder = 2});
  ax.add_collection({{{0, 0.5}, {1, 0.5}}}, {.colors = {"tab:grey"}, .widths = {10}, .zorder = 1});
  ax.add_collection({{{0.5, 0}, {0.5, 1}}}, {.colors = {"red"}, .widths = {10}});
  ax.add_collection({{{0.2, 0}, {0.2, 1}}}, {.colors = {"k"}, .widths = {10}});
  ax.set_xlim(0, 1);
  ax.set_ylim(0, 1);
  const Png png = test_support::plot::expect_png(fig, gallery() / "zorder.png");
  auto at = [&](double x, double y) {
    const Point p = test_support::plot::pixel_of(fig, 0, x, y);
    return channels(png.at(static_cast<int>(p.x), static_cast<int>(p.y)));
  };
  EXPECT_EQ(at(0.5, 0.5), channels(parse_color("tab:blue")));  // over both lines
  EXPECT_EQ(at(0.2, 0.5), channels(parse_color("tab:grey")));  // zorder 1 over the black line of zorder 0
  EXPECT_EQ(at(0.5, 0.1), "255,0,0");
  const std::string json = fig.to_json();
  EXPECT_NE(json.find("\"zorder\": 2.0"), std::string::npos);
  EXPECT_EQ(json.find("\"zorder\": 0"), std::string::npos);  // left out where it is 0
}

TEST(Render, MarkersAreCutAtTheAxesAndKeepTheirPlaceAndOpacity) {
  Figure fig(1, {3, 3, 100});
  Axes& ax = fig.add_subplot(111);
  ax.scatter({0, 0.5, 0.8}, {0.5, 0.5, 0.5}, {.sizes = {900}, .color = "red", .edgecolor = "k", .linewidth = 2});
  ax.scatter({0.5}, {0.2}, {.sizes = {400}, .color = "blue", .alpha = 0.5});
  ax.set_xlim(0, 1);
  ax.set_ylim(0, 1);
  const Png png = test_support::plot::expect_png(fig, gallery() / "markers.png");
  auto at = [&](double x, double y, double dx_pt = 0, double dy_pt = 0) {
    const Point p = test_support::plot::pixel_of(fig, 0, x, y, dx_pt, dy_pt);
    return channels(png.at(static_cast<int>(p.x), static_cast<int>(p.y)));
  };
  EXPECT_EQ(at(0, 0.5, 6, 0), "255,0,0");     // inside the axes: the right half of the disc
  EXPECT_EQ(at(0, 0.5, -6, 0), "255,255,255");  // beyond the frame: cut
  EXPECT_EQ(at(0.5, 0.5), "255,0,0");
  EXPECT_EQ(at(0.5, 0.5, 0, 15), "0,0,0");      // the outline, 15 points (half of 30) above the centre
  EXPECT_EQ(at(0.5, 0.5, 0, 18), "255,255,255");
  EXPECT_EQ(at(0.8, 0.5, 10, 0), "255,0,0");   // the same look at another place
  const Point half = test_support::plot::pixel_of(fig, 0, 0.5, 0.2);
  const Rgba got = png.at(static_cast<int>(half.x), static_cast<int>(half.y));
  const Rgba want = over_white(Rgba{0, 0, 1, 0.5});
  EXPECT_LE(std::abs(got.red8() - want.red8()) + std::abs(got.green8() - want.green8()), 2) << channels(got);
  EXPECT_EQ(got.blue8(), 255);
}

TEST(Render, NothingGoesToStandardOutput) {
  auto fig = plot_test::scenes()[0].make();
  testing::internal::CaptureStdout();
  fig->savefig(gallery() / "quiet.svg");
  fig->savefig(gallery() / "quiet.png");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Render, PngAtAnotherDpiScalesThePicture) {
  auto fig = plot_test::scenes()[0].make();
  const fs::path path = gallery() / "image_colorbar_dpi50.png";
  fig->savefig(path, 50);
  const Png png(path);
  EXPECT_EQ(png.width(), 300);
  EXPECT_EQ(png.height(), 150);
}

TEST(Render, EverySceneSvgAndPdfHaveTheFigureSize) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    auto fig = scene.make();
    test_support::plot::expect_svg(*fig, gallery() / (scene.name + ".svg"));
    test_support::plot::expect_pdf(*fig, gallery() / (scene.name + ".pdf"));
  }
}

}  // namespace
