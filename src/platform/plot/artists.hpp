// What an axes holds: its artists, in drawing order, and the options with
// which callers add them. Artists keep their data exactly as given (the
// renderer may reduce long traces when it draws them); colours are resolved
// when an artist is added, with its opacity in the colour's alpha.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/plot/color.hpp"

namespace platform::plot {

// Row-major matrix of reals (an image's values).
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> values;  // rows * cols entries
  double at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
using Polyline = std::vector<Point>;

enum class Origin { Upper, Lower };   // where an image's row 0 lies
enum class Aspect { Auto, Equal };    // Equal: one data unit as long in x as in y
enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Baseline, Bottom };
enum class Coords { Data, Axes };     // Axes: fractions of the axes box, (0, 0) bottom left
enum class StepWhere { Pre, Post, Mid };
enum class Marker { Circle, Square };
enum class SpanDirection { Vertical, Horizontal };  // Vertical: an x range over the full height
enum class PatchShape { Circle, Polygon };

// ---- options -------------------------------------------------------------

struct ImageOptions {
  std::string cmap = "viridis";
  std::optional<double> vmin, vmax;           // default: the finite data's extremes
  Origin origin = Origin::Upper;
  Aspect aspect = Aspect::Equal;              // applied to the axes
  std::optional<std::array<double, 4>> extent;  // left, right, bottom, top; default cell centres on integers
};

struct BoxOptions {
  std::string edge = "k";
  std::string face = "w";
  double alpha = 1;    // of edge and face
  double pad = 0.3;    // in font sizes
};

struct TextOptions {
  Coords coords = Coords::Data;
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Baseline;
  std::string color = "k";
  double size = 10;        // points
  double rotation = 0;     // degrees, counter-clockwise
  std::optional<BoxOptions> box;
};

struct SpanOptions {
  std::string color = "C0";
  double alpha = 1;
  std::string label;
};

struct HistOptions {
  int bins = 10;
  std::optional<std::array<double, 2>> range;  // default: the finite data's extremes
  std::optional<std::string> color;            // default: the axes' next cycle colour
  double alpha = 1;
  std::string label;
};

struct LineOptions {
  std::optional<std::string> color;  // default: the axes' next cycle colour
  double width = 1.5;                // points
  double alpha = 1;
  std::string label;
};

struct StepOptions {
  std::optional<std::string> color;
  double width = 1.5;
  double alpha = 1;
  std::string label;
  StepWhere where = StepWhere::Pre;  // Post: each value held from its own x to the next x
};

struct ScatterOptions {
  std::vector<double> sizes = {36};     // marker areas in pt^2: one for all points or one per point
  Marker marker = Marker::Circle;
  std::optional<std::string> color;     // one fill colour (default: next cycle colour) ...
  std::optional<std::vector<double>> values;  // ... or one value per point through `cmap`; NaN unfilled
  std::string cmap = "viridis";
  std::optional<double> vmin, vmax;
  std::optional<std::string> edgecolor;  // default: no outline
  double linewidth = 1;                  // outline width, points
  double alpha = 1;
  std::string label;
  double zorder = 0;  // stacking: higher is drawn over lower, ties in the order added
};

struct CollectionOptions {
  std::vector<std::string> colors = {"C0"};  // one for all segments or one per segment
  std::vector<double> widths = {1.5};        // likewise, points
  double alpha = 1;
  std::string label;
  double zorder = 0;
};

// A filled shape in data coordinates (a circle of a data radius is round on
// an axes of equal aspect).
struct PatchOptions {
  std::string face = "C0";
  std::optional<std::string> edge;  // default: no outline
  double linewidth = 1;             // outline width, points
  double alpha = 1;                 // of face and outline
  std::string label;
};

// ---- artists -------------------------------------------------------------

struct Image {
  Matrix data;
  std::string cmap;
  double vmin = 0, vmax = 1;
  Origin origin = Origin::Upper;
  std::array<double, 4> extent{};  // left, right, bottom, top (data coordinates)
  // Colour of one cell; none (transparent) for not-a-number.
  std::optional<Rgba> color_at(std::size_t r, std::size_t c) const;
};

struct Text {
  double x = 0, y = 0;
  std::string text;
  Coords coords = Coords::Data;
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Baseline;
  Rgba color;
  double size = 10;
  double rotation = 0;
  struct Box {
    Rgba edge, face;  // alpha applied
    double pad = 0.3;
  };
  std::optional<Box> box;
};

struct Span {
  SpanDirection direction = SpanDirection::Vertical;
  double lo = 0, hi = 0;
  Rgba color;
  std::string label;
};

struct Histogram {
  std::vector<double> edges;          // bins + 1 increasing edges
  std::vector<std::int64_t> counts;   // one per bin
  Rgba color;
  std::string label;
};

// The finite values' range of each coordinate (lo > hi where there is none),
// worked out when a trace is added: a trace's data are not changed after it
// is added. For an ascending trace it also holds the lowest and highest y of
// each block of kBlock points (points [k * kBlock, (k + 1) * kBlock), the
// last block shorter), so that the renderer need not read every point of a
// long trace again.
struct DataRange {
  static constexpr std::size_t kBlock = 32;
  struct Block {
    double lo = INFINITY, hi = -INFINITY;
  };
  double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
  bool ascending = false;     // x never decreases and every x and y is finite
  std::size_t points = 0;     // how many (x, y) pairs it was worked out for
  std::vector<Block> blocks;  // of y, for an ascending trace only
  static DataRange of(const std::vector<double>& x, const std::vector<double>& y);
  class Builder;
};

// The range of a trace worked out while its values are made, a run of
// points at a time, each run added while it is fresh (in any order): the
// same as `DataRange::of` gives for all of them at once.
class DataRange::Builder {
 public:
  explicit Builder(std::size_t points);  // the trace's number of points
  // Points [at, at + n) of the trace.
  void add(std::size_t at, const double* x, const double* y, std::size_t n);
  // Points [at, at + n) of the trace made in place from the points one place
  // below them and added as by `add`: x[i] = (x[i - 1] - x_shift) / x_unit
  // and y[i] = y_lift + y[i - 1] for i from at + n - 1 down to at (1 <= at),
  // `x` and `y` the trace's whole buffers. One pass over the values where
  // `add` after the move would take two.
  void add_moved_up(std::size_t at, double* x, double* y, std::size_t n, double x_shift, double x_unit,
                    double y_lift);
  // ValueError when the runs added do not hold every point once.
  DataRange finish() &&;

 private:
  struct Run {
    std::size_t at, n;
    double first_x, last_x;
  };
  void check_run(std::size_t at, std::size_t n) const;
  void take_x(std::size_t at, const double* x, std::size_t n, bool down);
  void take_y(const double* y, std::size_t n, double lo, double hi, bool nan);
  DataRange r_;
  std::vector<Run> runs_;
  bool down_ = false;  // x decreased (or was NaN) within a run
  bool y_finite_ = true;
};

struct Line {
  std::vector<double> x, y;
  Rgba color;
  double width = 1.5;
  std::string label;
  DataRange range;
};

struct Step {
  std::vector<double> x, y;
  StepWhere where = StepWhere::Pre;
  Rgba color;
  double width = 1.5;
  std::string label;
  DataRange range;
  // The staircase as a line through its corners, all at once or one by one
  // (corner(i) for i below corner_count(), without building the line).
  Polyline corners() const;
  std::size_t corner_count() const;
  Point corner(std::size_t i) const;
};

struct Scatter {
  std::vector<double> x, y;
  std::vector<double> sizes;  // one, or one per point
  Marker marker = Marker::Circle;
  struct Mapped {
    std::vector<double> values;
    std::string cmap;
    double vmin = 0, vmax = 1;
  };
  std::variant<Rgba, Mapped> fill;
  std::optional<Rgba> edge;
  double linewidth = 1;
  double alpha = 1;
  std::string label;
  double zorder = 0;
  double size_at(std::size_t i) const { return sizes.size() == 1 ? sizes[0] : sizes[i]; }
  // Fill of point i with the alpha applied; none (unfilled) for a NaN value.
  std::optional<Rgba> fill_at(std::size_t i) const;
};

struct LineCollection {
  std::vector<Polyline> segments;
  std::vector<Rgba> colors;    // one, or one per segment (alpha applied)
  std::vector<double> widths;  // one, or one per segment
  std::string label;
  double zorder = 0;
  const Rgba& color_at(std::size_t i) const { return colors.size() == 1 ? colors[0] : colors[i]; }
  double width_at(std::size_t i) const { return widths.size() == 1 ? widths[0] : widths[i]; }
};

struct Patch {
  PatchShape shape = PatchShape::Polygon;
  Polyline points;    // the polygon's corners, or the circle's centre alone
  double radius = 0;  // of a circle, in data units
  Rgba face;          // alpha applied
  std::optional<Rgba> edge;
  double linewidth = 1;
  std::string label;
  // The outline in data coordinates, closed (a circle as a 96-gon).
  Polyline outline() const;
};

using Artist = std::variant<Image, Text, Span, Histogram, Line, Step, Scatter, LineCollection, Patch>;

// Where an artist stacks: its zorder where it has one, else 0. Artists are
// drawn by ascending zorder, those of equal zorder in the order added.
double zorder_of(const Artist& a);

// Equal-width bins over [lo, hi] (the last bin closed); values outside, and
// NaN, are not counted. Returns the bins + 1 edges and the counts.
struct Binned {
  std::vector<double> edges;
  std::vector<std::int64_t> counts;
};
Binned bin_values(const std::vector<double>& values, int bins, double lo, double hi);

}  // namespace platform::plot
