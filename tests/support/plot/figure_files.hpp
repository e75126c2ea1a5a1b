// Checks of rendered figure files, shared by the tests of every figure.
//
//   const auto png = test_support::plot::expect_files(*fig, "chip_map");
//   test_support::plot::expect_color(png, *fig, 0, 1.0, -2.0, want, 2, "disc");
//
// Files go to the build folder's "plot-gallery", where they stay for a person
// to open.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/plot/scene.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace test_support::plot {

// <build folder>/plot-gallery, made when missing.
std::filesystem::path gallery();

std::string slurp(const std::filesystem::path& path);

// A PNG read back, pixel by pixel.
class Png {
 public:
  explicit Png(const std::filesystem::path& path);
  int width() const;
  int height() const;
  // The pixel at column x, row y (alpha 1 for the opaque files the layer writes).
  platform::plot::Rgba at(int x, int y) const;

 private:
  std::shared_ptr<cairo_surface_t> surface_;
};

// "r,g,b" of 8-bit channels.
std::string channels(const platform::plot::Rgba& c);

// Saves `fig` as `name` .png, .svg and .pdf in the gallery and checks each:
// the PNG's signature and size (inches x dpi), that the SVG parses with the
// figure's size in points, that the PDF begins "%PDF-" with one page whose
// MediaBox is the figure's size. Returns the PNG.
Png expect_files(const platform::plot::Figure& fig, const std::string& name);
// The PNG file alone, checked the same way.
Png expect_png(const platform::plot::Figure& fig, const std::filesystem::path& path);
void expect_svg(const platform::plot::Figure& fig, const std::filesystem::path& path);
void expect_pdf(const platform::plot::Figure& fig, const std::filesystem::path& path);

// The pixel where data point (x, y) of axes `axes` lies, offset by
// (dx_pt, dy_pt) points (y up).
platform::plot::Point pixel_of(const platform::plot::Figure& fig, std::size_t axes, double x, double y,
                               double dx_pt = 0, double dy_pt = 0);
// Expects `png` to show `want` (within `tolerance` per 8-bit channel) at
// data point (x, y) of axes `axes`, offset by (dx_pt, dy_pt) points.
void expect_color(const Png& png, const platform::plot::Figure& fig, std::size_t axes, double x, double y,
                  const platform::plot::Rgba& want, int tolerance, const std::string& what, double dx_pt = 0,
                  double dy_pt = 0);

}  // namespace test_support::plot
