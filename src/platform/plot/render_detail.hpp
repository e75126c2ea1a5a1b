// Internals of the renderer shared with its tests: trace reduction and
// clipping in pixel space, and the drawing of a laid-out figure onto a cairo
// context through PLplot. Private to the plotting layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/plot/layout.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform::plot {
class Figure;
}

namespace platform::plot::detail {

// A long trace reduced for drawing: where x does not decrease, the points
// that fall into one pixel column (floor of x) become the lowest and the
// highest of them, in their order; each unbroken run keeps its first and
// last point. Non-finite points split the trace and are kept as
// separators. Other traces are returned as given.
std::vector<Point> reduce_trace(const std::vector<Point>& points);

// The same for n points given by `at(i)`, without holding them all: each
// point is made once and only the reduced ones kept. Returns none when x
// decreases somewhere (the caller draws them all).
template <class At>
std::optional<std::vector<Point>> reduce_trace(std::size_t n, At at);

// A long trace whose x ascends, every value finite, reduced as reduce_trace
// does, but column by column in data units (a pixel column ends where the
// mapping `px` reaches the next whole pixel), so that only the points kept
// are mapped. Returns none for any other trace, or a mapping that does not
// grow with x.
template <class XAt, class YAt>
std::optional<std::vector<Point>> reduce_sorted(std::size_t n, XAt xat, YAt yat, const Transform::Affine& px);

// The same for a trace held as arrays x and y of n points, x ascending and
// every value finite (none otherwise): each pixel column is found and
// reduced in data units, only the points kept are mapped. With `turns`,
// the trace is the staircase that holds each value until the next point:
// before point k (k >= 1) it turns at (x[k], y[k - 1]).
// `checked`: the caller knows x ascends and every value is finite; each
// column's end is then searched for from where the column before suggests,
// and only y is read through, or, given the lowest and highest y of each
// block of DataRange::kBlock points (`blocks`, as DataRange holds them),
// only the blocks' extremes where whole blocks lie in a column, and the
// values of a block only where it holds a new extreme; the columns inside a
// level stretch of whole blocks are then passed over, as their points lie
// on the level line between the points kept around them. Drawn (after
// drop_level_runs), the result is the same either way.
std::optional<std::vector<Point>> reduce_series(const double* x, const double* y, std::size_t n, bool turns,
                                                const Transform::Affine& px, bool checked = false,
                                                const DataRange::Block* blocks = nullptr);

// The first j in [from, n] with x[j] >= bound (n when there is none), for x
// ascending, searched for from `guess` (anywhere in [from, n]) outwards:
// the same as std::lower_bound(x + from, x + n, bound) - x, in few reads
// when the guess is near.
std::size_t first_at_or_above(const double* x, std::size_t from, std::size_t n, double bound, std::size_t guess);

// Drops the points of a polyline that lie on a level line between the
// point kept before them and the next one (same height, x going one way):
// the line passes over the same places. A flat stretch of a reduced trace
// is drawn as one segment instead of one per pixel column.
void drop_level_runs(std::vector<Point>& points);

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
  bool raster = false;     // an image surface of device pixels (PNG)
};

// Draws `fig` (laid out as `layout`) onto `cr`. Must be called under the
// renderer's lock. Returns PLplot's complaint, empty when there was none.
std::string draw_figure(const Figure& fig, const FigureLayout& layout, cairo_t* cr, const Device& device);

// Writes an opaque image surface as an RGB PNG to `file`; on failure sets
// `error` and returns false.
bool write_png(cairo_surface_t* surface, std::FILE* file, std::string& error);

}  // namespace platform::plot::detail

// ---- implementation ----

namespace platform::plot::detail {

// Collects the lowest and the highest point of each pixel column, in their
// order, and the first and last point of each unbroken run.
class ColumnReducer {
 public:
  explicit ColumnReducer(std::vector<Point>& out) : out_(out) {}
  void add(const Point& p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      finish();
      out_.push_back(p);
      return;
    }
    const double column = std::floor(p.x);
    if (count_ == 0 || column != column_) {
      flush(false);
      column_ = column;
      first_ = low_ = high_ = last_ = p;
      low_at_ = high_at_ = 0;
    } else {
      if (p.y < low_.y) low_ = p, low_at_ = count_;
      if (p.y > high_.y) high_ = p, high_at_ = count_;
      last_ = p;
    }
    ++count_;
  }
  // Ends the current run (at a gap or at the end of the trace).
  void finish() {
    flush(true);
    run_started_ = false;
  }

 private:
  void flush(bool run_ends) {
    if (count_ == 0) return;
    struct Kept {
      std::size_t at;
      Point p;
    } kept[4] = {{low_at_, low_}, {high_at_, high_}, {low_at_, low_}, {high_at_, high_}};
    if (!run_started_) kept[2] = {0, first_};
    if (run_ends) kept[3] = {count_ - 1, last_};
    std::sort(std::begin(kept), std::end(kept), [](const Kept& x, const Kept& y) { return x.at < y.at; });
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == 0 || kept[i].at != kept[i - 1].at) out_.push_back(kept[i].p);
    }
    run_started_ = true;
    count_ = 0;
  }

  std::vector<Point>& out_;
  double column_ = 0;
  Point first_, low_, high_, last_;
  std::size_t low_at_ = 0, high_at_ = 0, count_ = 0;
  bool run_started_ = false;
};

template <class At>
std::optional<std::vector<Point>> reduce_trace(std::size_t n, At at) {
  // One pass: the points are reduced as they come; x decreasing anywhere
  // abandons the work.
  double previous = -INFINITY;
  std::vector<Point> out;
  ColumnReducer reducer(out);
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = at(i);
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      if (p.x < previous) return std::nullopt;
      previous = p.x;
    }
    reducer.add(p);
  }
  reducer.finish();
  return out;
}

template <class XAt, class YAt>
std::optional<std::vector<Point>> reduce_sorted(std::size_t n, XAt xat, YAt yat, const Transform::Affine& px) {
  if (!(px.kx > 0) || !std::isfinite(px.kx) || !std::isfinite(px.x0)) return std::nullopt;
  double previous = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xat(i), y = yat(i);
    if (!(x >= previous) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    previous = x;
  }
  std::vector<Point> out;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t first = i;
    const double column = std::floor(px.x0 + px.kx * xat(i));
    const double bound = (column + 1 - px.x0) / px.kx;
    std::size_t lo = i, hi = i;
    double ylo = yat(i), yhi = ylo;
    for (++i; i < n && xat(i) < bound; ++i) {
      const double y = yat(i);
      if (y < ylo) ylo = y, lo = i;
      if (y > yhi) yhi = y, hi = i;
    }
    // The column's first point (at the start of the trace), its extremes,
    // and its last point (at the end of the trace), in their order.
    std::size_t kept[4] = {first == 0 ? first : std::min(lo, hi), std::min(lo, hi), std::max(lo, hi),
                           i == n ? i - 1 : std::max(lo, hi)};
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == 0 || kept[k] != kept[k - 1]) out.push_back(px(xat(kept[k]), yat(kept[k])));
    }
  }
  return out;
}

}  // namespace platform::plot::detail
