/*
 * Saves a figure as SVG, PDF and PNG in a gallery folder and checks each file's format and size
 * against the figure's inches and dpi. It then reads the PNG back through a cairo image surface so
 * that tests can compare pixel colours at data coordinates, which pixel_of maps through the
 * figure's layout.
 */
#include "support/plot/figure_files.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <pugixml.hpp>

namespace test_support::plot {

namespace fs = std::filesystem;
using platform::plot::Figure;
using platform::plot::Rgba;

// The KORVENDAL_BINARY_DIR environment variable, when set, overrides the compiled-in build folder;
// create_directories does nothing when the folder already exists.
fs::path gallery() {
  const char* bin = std::getenv("KORVENDAL_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : KORVENDAL_BINARY_DIR) / "plot-gallery";
  fs::create_directories(dir);
  return dir;
}

// Reads the whole file as bytes; an unreadable file yields an empty string, which then fails the
// callers' signature checks.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// cairo returns an error surface rather than null for a bad file, hence the status check; the
// flush is required before the surface's data is read directly.
Png::Png(const fs::path& path)
    : surface_(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy) {
  EXPECT_EQ(cairo_surface_status(surface_.get()), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_flush(surface_.get());
}

int Png::width() const { return cairo_image_surface_get_width(surface_.get()); }
int Png::height() const { return cairo_image_surface_get_height(surface_.get()); }

Rgba Png::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height()) {
    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is outside the " << width() << " x " << height() << " picture";
    return {};
  }
  // Rows are stride bytes apart, and the stride may exceed four bytes times the width.
  const unsigned char* row =
      cairo_image_surface_get_data(surface_.get()) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_.get());
  const std::uint32_t px = reinterpret_cast<const std::uint32_t*>(row)[x];
  // Each pixel is one native-endian 32-bit word with alpha in the top byte: 0xff336699 gives red
  // 0.2, green 0.4, blue 0.6 and alpha 1.
  return {((px >> 16) & 0xff) / 255.0, ((px >> 8) & 0xff) / 255.0, (px & 0xff) / 255.0, (px >> 24) / 255.0};
}

std::string channels(const Rgba& c) {
  return std::to_string(c.red8()) + "," + std::to_string(c.green8()) + "," + std::to_string(c.blue8());
}

Png expect_png(const Figure& fig, const fs::path& path) {
  fig.savefig(path);
  // Compares the first eight bytes with the PNG signature.
  EXPECT_EQ(slurp(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
  Png png(path);
  // The pixel size is inches times dpi, rounded, so 6.4 in at 100 dpi must give 640 pixels.
  EXPECT_EQ(png.width(), std::lround(fig.width() * fig.dpi())) << path;
  EXPECT_EQ(png.height(), std::lround(fig.height() * fig.dpi())) << path;
  return png;
}

void expect_svg(const Figure& fig, const fs::path& path) {
  fig.savefig(path);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  ASSERT_TRUE(parsed) << path << ": " << parsed.description();
  const pugi::xml_node svg = doc.child("svg");
  ASSERT_TRUE(svg) << path;
  // cairo writes the size in points, integral ones without decimals.
  const std::string width = svg.attribute("width").value(), height = svg.attribute("height").value();
  ASSERT_TRUE(width.ends_with("pt") && height.ends_with("pt")) << width << " " << height;
  // stod stops at the "pt" suffix, so "460.8pt" reads as 460.8, which is 6.4 in times 72 points
  // per inch.
  EXPECT_NEAR(std::stod(width), fig.width() * 72, 1e-9) << path;
  EXPECT_NEAR(std::stod(height), fig.height() * 72, 1e-9) << path;
  // At least one path element anywhere in the tree shows that something was drawn.
  EXPECT_TRUE(svg.find_node([](pugi::xml_node n) { return std::string(n.name()) == "path"; })) << path;
}

void expect_pdf(const Figure& fig, const fs::path& path) {
  fig.savefig(path);
  const std::string pdf = slurp(path);
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-") << path;
  // The [^s] keeps the page tree's /Pages from matching, so the count is of /Page objects only.
  const std::regex page(R"(/Type\s*/Page[^s])");
  EXPECT_EQ(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()), 1) << path;
  std::smatch box;
  // Only the first MediaBox whose origin is 0 0 is read.
  ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox\s*\[\s*0\s+0\s+([0-9.]+)\s+([0-9.]+)\s*\])")))
      << path;
  EXPECT_DOUBLE_EQ(std::stod(box[1]), fig.width() * 72) << path;
  EXPECT_DOUBLE_EQ(std::stod(box[2]), fig.height() * 72) << path;
}

Png expect_files(const Figure& fig, const std::string& name) {
  const fs::path dir = gallery();
  expect_svg(fig, dir / (name + ".svg"));
  expect_pdf(fig, dir / (name + ".pdf"));
  return expect_png(fig, dir / (name + ".png"));
}

platform::plot::Point pixel_of(const Figure& fig, std::size_t axes, double x, double y, double dx_pt, double dy_pt) {
  const auto layout = fig.layout();
  // layout().axes.at throws for an axes index that the figure lacks.
  platform::plot::Point p = layout.axes.at(axes).transform.to_pixel(x, y);
  p.x += dx_pt * platform::plot::px_per_pt(fig.dpi());
  // Pixel rows grow downwards while dy_pt counts upwards, hence the subtraction.
  p.y -= dy_pt * platform::plot::px_per_pt(fig.dpi());
  return p;
}

void expect_color(const Png& png, const Figure& fig, std::size_t axes, double x, double y, const Rgba& want,
                  int tolerance, const std::string& what, double dx_pt, double dy_pt) {
  const platform::plot::Point p = pixel_of(fig, axes, x, y, dx_pt, dy_pt);
  // The coordinates are truncated to the pixel containing the point, and alpha is not compared.
  const Rgba got = png.at(static_cast<int>(p.x), static_cast<int>(p.y));
  EXPECT_TRUE(std::abs(got.red8() - want.red8()) <= tolerance && std::abs(got.green8() - want.green8()) <= tolerance &&
              std::abs(got.blue8() - want.blue8()) <= tolerance)
      << what << " at pixel (" << p.x << ", " << p.y << "): got " << channels(got) << ", expected " << channels(want);
}

}  // namespace test_support::plot
