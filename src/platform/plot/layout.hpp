// Where things sit on a figure: subplot grids, the tight layout, colour-bar
// placement and the mapping from data coordinates to pixels.
//
// Every rectangle is in pixels of the figure at its own dpi, x to the right
// and y downward from the top-left corner (the orientation of a PNG file).
// The renderer draws with the same `Transform`s that tests read, scaled to
// its output's resolution.
#pragma once

#include <string>
#include <vector>

#include "platform/plot/artists.hpp"

namespace platform::plot {

class Figure;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// Figure fractions of the subplot grid, as in a figure's subplot settings:
// the grid spans left..right and bottom..top (fractions from the bottom-left
// corner); wspace and hspace are the gaps as fractions of a cell's size.
struct SubplotParams {
  double left = 0.125, right = 0.9, bottom = 0.11, top = 0.88, wspace = 0.2, hspace = 0.2;
  bool operator==(const SubplotParams&) const = default;
};

// Data limits along one axis: `lo` at the left (bottom) edge, `hi` at the
// right (top) edge; lo > hi for an inverted axis.
struct Limits {
  double lo = 0, hi = 1;
  bool operator==(const Limits&) const = default;
};

// Data-to-pixel mapping of one axes.
struct Transform {
  Rect box;
  Limits x, y;
  Point to_pixel(double dx, double dy) const;
  Point to_pixel(Point p) const { return to_pixel(p.x, p.y); }
  // The same mapping as px = x0 + kx * dx, py = y0 - ky * dy, for loops over
  // many points (equal to to_pixel up to rounding).
  struct Affine {
    double x0, kx, y0, ky;
    Point operator()(double dx, double dy) const { return {x0 + kx * dx, y0 - ky * dy}; }
  };
  Affine affine() const;
  // Axes fractions ((0, 0) bottom left, (1, 1) top right) to pixels.
  Point axes_to_pixel(double fx, double fy) const;
};

struct TickSet {
  std::vector<double> positions;
  std::vector<std::string> labels;
};

struct AxesLayout {
  Rect box;  // the axes frame
  Transform transform;
  TickSet xticks, yticks;  // inside the limits, given or automatic
};

struct ColorbarLayout {
  Rect box;
  Transform transform;  // x 0..1, y vmin..vmax
  TickSet ticks;
};

struct FigureLayout {
  double width = 0, height = 0;  // pixels
  std::vector<AxesLayout> axes;  // in the figure's axes order
  std::vector<ColorbarLayout> colorbars;
};

// Layout of `fig` with its current subplot settings.
FigureLayout compute_layout(const Figure& fig);
// Subplot settings that fit every axes' decorations (titles, labels, tick
// labels, colour bars) and the suptitle into the figure, `pad` font sizes
// (of 10 points) from the edges and between neighbours.
SubplotParams tight_params(const Figure& fig, double pad);

// Pixels per point at a resolution of `dpi`.
inline double px_per_pt(double dpi) { return dpi / 72.0; }

}  // namespace platform::plot
