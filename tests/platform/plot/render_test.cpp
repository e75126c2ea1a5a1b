// Rendering: every shared scene to PNG (size, signature, colours at the
// points the scene's own mapping predicts), SVG (parses, right size) and PDF
// (one page, right MediaBox). The files stay in the build folder's
// "plot-gallery" for a person to open. Then the errors, which leave no file.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "platform/plot/render.hpp"
#include "platform/plot/render_detail.hpp"
#include "scenes.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::plot;

fs::path gallery() {
  const char* bin = std::getenv("KORVENDAL_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ".") / "plot-gallery";
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Png {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr, cairo_surface_destroy};
  int width() const { return cairo_image_surface_get_width(surface.get()); }
  int height() const { return cairo_image_surface_get_height(surface.get()); }
  Rgba at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
    const std::uint32_t px = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {((px >> 16) & 0xff) / 255.0, ((px >> 8) & 0xff) / 255.0, (px & 0xff) / 255.0, (px >> 24) / 255.0};
  }
};

Png read_png(const fs::path& p) {
  Png png;
  png.surface.reset(cairo_image_surface_create_from_png(p.c_str()));
  EXPECT_EQ(cairo_surface_status(png.surface.get()), CAIRO_STATUS_SUCCESS) << p;
  cairo_surface_flush(png.surface.get());
  return png;
}

std::string channels(const Rgba& c) {
  return std::to_string(c.red8()) + "," + std::to_string(c.green8()) + "," + std::to_string(c.blue8());
}

TEST(Render, EveryScenePngShowsPredictedColours) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    auto fig = scene.make();
    const fs::path path = gallery() / (scene.name + ".png");
    fig->savefig(path);
    EXPECT_EQ(slurp(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const Png png = read_png(path);
    EXPECT_EQ(png.width(), std::lround(fig->width() * fig->dpi()));
    EXPECT_EQ(png.height(), std::lround(fig->height() * fig->dpi()));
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
  const Png png = read_png(path);
  const Transform t = fig.layout().axes[0].transform;
  const Point cell = t.to_pixel(0.5, 0.25), line = t.to_pixel(0.5, 0.5);
  EXPECT_EQ(channels(png.at(static_cast<int>(cell.x), static_cast<int>(cell.y))), channels(Colormap::named("viridis").at(0)));
  EXPECT_EQ(channels(png.at(static_cast<int>(line.x), static_cast<int>(line.y))), "255,0,0");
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
  const Png png = read_png(path);
  EXPECT_EQ(png.width(), 300);
  EXPECT_EQ(png.height(), 150);
}

TEST(Render, EverySceneSvgParsesWithTheFigureSize) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    auto fig = scene.make();
    const fs::path path = gallery() / (scene.name + ".svg");
    fig->savefig(path);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    ASSERT_TRUE(parsed) << parsed.description();
    const pugi::xml_node svg = doc.child("svg");
    ASSERT_TRUE(svg);
    // cairo writes the size in points, integral ones without decimals.
    const std::string width = svg.attribute("width").value(), height = svg.attribute("height").value();
    ASSERT_TRUE(width.ends_with("pt") && height.ends_with("pt")) << width << " " << height;
    EXPECT_NEAR(std::stod(width), fig->width() * 72, 1e-9);
    EXPECT_NEAR(std::stod(height), fig->height() * 72, 1e-9);
    EXPECT_TRUE(svg.find_node([](pugi::xml_node n) { return std::string(n.name()) == "path"; }));
  }
}

TEST(Render, EveryScenePdfHasOnePageOfTheFigureSize) {
  for (const auto& scene : plot_test::scenes()) {
    SCOPED_TRACE(scene.name);
    auto fig = scene.make();
    const fs::path path = gallery() / (scene.name + ".pdf");
    fig->savefig(path);
    const std::string pdf = slurp(path);
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    const std::regex page(R"(/Type\s*/Page[^s])");
    EXPECT_EQ(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()), 1);
    std::smatch box;
    ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox\s*\[\s*0\s+0\s+([0-9.]+)\s+([0-9.]+)\s*\])")));
    EXPECT_DOUBLE_EQ(std::stod(box[1]), fig->width() * 72);
    EXPECT_DOUBLE_EQ(std::stod(box[2]), fig->height() * 72);
  }
}

}  // namespace
