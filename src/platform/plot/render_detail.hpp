// Internals of the renderer shared with its tests: trace reduction and
// clipping in pixel space, and the drawing of a laid-out figure onto a cairo
// context through PLplot. Private to the plotting layer.
#pragma once

#include <vector>

#include "platform/plot/layout.hpp"

typedef struct _cairo cairo_t;

namespace platform::plot {
class Figure;
}

namespace platform::plot::detail {

// A long trace reduced for drawing: where x does not decrease, the points
// that fall into one pixel column (floor of x) become the first, the lowest,
// the highest and the last of them, in their order. Non-finite points split
// the trace and are kept as separators. Other traces are returned as given.
std::vector<Point> reduce_trace(const std::vector<Point>& points);

// The parts of the polyline inside `box` (pixel space; non-finite points
// split the line), as separate polylines.
std::vector<std::vector<Point>> clip_polyline(const std::vector<Point>& points, const Rect& box);

// Geometry of one render: the output's device units per layout pixel and
// per point, and the page size in device units.
struct Device {
  double per_px = 1;
  double per_pt = 1;
  int width = 0, height = 0;
  double cairo_scale = 1;  // cairo user units per device unit
};

// Draws `fig` (laid out as `layout`) onto `cr`. Must be called under the
// renderer's lock. Returns PLplot's complaint, empty when there was none.
std::string draw_figure(const Figure& fig, const FigureLayout& layout, cairo_t* cr, const Device& device);

}  // namespace platform::plot::detail
