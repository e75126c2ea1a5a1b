/*
 * Implements Axes. Each adding method checks the caller's options, throwing a ValueError that
 * names the method. It then resolves colours with their opacity folded into alpha and appends one
 * artist to artists_, returning a reference to it. A colour not given comes from next_color, which
 * advances the colour cycle. Limits set by the caller are stored as given; otherwise auto_limits
 * walks every artist on each call and pads the data range by a margin that sticky edges may cut
 * short.
 */
#include "platform/plot/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::plot {

namespace {

// Formats a real for error messages.
std::string num(double v) { return base::repr_real(v); }

// what names the pair compared, by default x and y.
void require_same_length(const char* where, std::size_t a, std::size_t b, const char* what = "x and y") {
  if (a != b) {
    throw base::ValueError(std::string(where) + ": " + what + " must have the same length, not " + std::to_string(a) +
                           " and " + std::to_string(b));
  }
}

void require_finite(const char* where, const char* what, double a, double b) {
  // Rejects NaN as well as infinities in either value.
  if (!std::isfinite(a) || !std::isfinite(b)) {
    throw base::ValueError(std::string(where) + ": " + what + " must be finite, not " + num(a) + " and " + num(b));
  }
}

// A range given with a trace's data must have been made for them.
void require_range_of(const char* where, const DataRange& range, const std::vector<double>& x) {
  // A range supplied by the caller must match the trace it comes with, since auto_limits reads it
  // in place of the points.
  if (range.points != x.size()) {
    throw base::ValueError(std::string(where) + ": the data range must be made for the " + std::to_string(x.size()) +
                           " points given, not " + std::to_string(range.points));
  }
  // An ascending range's x extremes are its first and last x, so they must equal the given ends.
  if (range.ascending && !(range.xlo == x.front() && range.xhi == x.back())) {
    throw base::ValueError(std::string(where) + ": the data range must be made for the x given, from " +
                           num(x.front()) + " to " + num(x.back()) + ", not " + num(range.xlo) + " to " + num(range.xhi));
  }
  // Needs one block per kBlock points, rounded up: 65 points need 3.
  if (range.ascending && range.blocks.size() != (x.size() + DataRange::kBlock - 1) / DataRange::kBlock) {
    throw base::ValueError(std::string(where) + ": the data range must hold a block of y for every " +
                           std::to_string(DataRange::kBlock) + " points, not " + std::to_string(range.blocks.size()) +
                           " blocks for " + std::to_string(x.size()) + " points");
  }
}

void require_one_or(const char* where, const char* what, std::size_t got, std::size_t n) {
  // One entry is shared by all items; with no items, 0 or 1 entries pass.
  if (got != 1 && got != n) {
    throw base::ValueError(std::string(where) + ": " + what + " must hold 1 or " + std::to_string(n) +
                           " entries, not " + std::to_string(got));
  }
}

// Font sizes and line widths in points: finite, and sizes positive; both at
// most 1000 points so that every drawn coordinate stays in PLplot's range.
double font_size(const char* where, double size) {
  // The negated test also rejects NaN.
  if (!(size > 0 && size <= 1000)) throw base::ValueError(std::string(where) + ": font size must be in (0, 1000] points, not " + num(size));
  return size;
}

double line_width(const char* where, double width) {
  if (!(width >= 0 && width <= 1000)) throw base::ValueError(std::string(where) + ": width must be in [0, 1000] points, not " + num(width));
  return width;
}

double opacity(const char* where, double alpha) {
  if (!(alpha >= 0 && alpha <= 1)) throw base::ValueError(std::string(where) + ": alpha must be in [0, 1], not " + num(alpha));
  return alpha;
}

double finite_zorder(const char* where, double z) {
  if (!std::isfinite(z)) throw base::ValueError(std::string(where) + ": zorder must be finite, not " + num(z));
  return z;
}

// Multiplies rather than replaces: a colour of alpha 0.5 at opacity 0.4 ends with 0.2.
Rgba with_opacity(const Rgba& c, double alpha) { return c.with_alpha(c.a * alpha); }

// Finite extremes of `values`, if any.
std::optional<std::array<double, 2>> finite_range(const std::vector<double>& values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // With no finite value, callers fall back to their own defaults.
  if (lo > hi) return std::nullopt;
  return std::array<double, 2>{lo, hi};
}

// Data range of one axis with the edges that margins must not cross.
struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  std::vector<double> sticky;
  void add(double v) {
    // Non-finite values are ignored, so lo > hi marks an axis with no data.
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  void add_all(const std::vector<double>& values) {
    for (double v : values) add(v);
  }
  void add_range(double l, double h) {
    // Skips empty ranges, which a DataRange keeps when a trace has no finite values.
    if (l > h) return;
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  }
  void add_sticky(double v) {
    add(v);
    // Image edges and a histogram's base are sticky: the margin stops at them.
    if (std::isfinite(v)) sticky.push_back(v);
  }
};

}  // namespace

// ---- artists ----------------------------------------------------------------

Image& Axes::imshow(Matrix data, const ImageOptions& options) {
  // values must fill the matrix exactly, and an empty matrix is refused.
  if (data.rows == 0 || data.cols == 0 || data.values.size() != data.rows * data.cols) {
    throw base::ValueError("imshow: data must be a non-empty matrix of rows x cols values, not " +
                           std::to_string(data.rows) + " x " + std::to_string(data.cols) + " with " +
                           std::to_string(data.values.size()) + " values");
  }
  // The colormap is looked up now; its result is not kept.
  Colormap::named(options.cmap);
  const auto range = finite_range(data.values);
  // Limits not given are the finite data's extremes, or 0 and 1 when the data have none.
  const double vmin = options.vmin.value_or(range ? (*range)[0] : 0.0);
  const double vmax = options.vmax.value_or(range ? (*range)[1] : 1.0);
  require_finite("imshow", "colour limits", vmin, vmax);
  if (vmin > vmax) throw base::ValueError("imshow: colour limits must not decrease, not " + num(vmin) + " to " + num(vmax));
  const double r = static_cast<double>(data.rows), c = static_cast<double>(data.cols);
  // Cell centres fall on integer indices. Upper puts row 0 at the top by making bottom greater
  // than top: 3 rows and 4 columns give {-0.5, 3.5, 2.5, -0.5}. auto_limits reads such an extent
  // as an inverted y axis.
  std::array<double, 4> extent = options.origin == Origin::Upper ? std::array<double, 4>{-0.5, c - 0.5, r - 0.5, -0.5}
                                                                  : std::array<double, 4>{-0.5, c - 0.5, -0.5, r - 0.5};
  if (options.extent) {
    extent = *options.extent;
    // A given extent is checked only for finiteness; its order is kept as given.
    require_finite("imshow", "extent", extent[0], extent[1]);
    require_finite("imshow", "extent", extent[2], extent[3]);
  }
  // Aspect belongs to the axes, so the last image added sets it.
  aspect_ = options.aspect;
  return std::get<Image>(artists_.emplace_back(Image{std::move(data), options.cmap, vmin, vmax, options.origin, extent}));
}

Text& Axes::text(double x, double y, std::string text, const TextOptions& options) {
  require_finite("text", "position", x, y);
  if (!std::isfinite(options.rotation)) throw base::ValueError("text: rotation must be finite, not " + num(options.rotation));
  Text t{x, y, std::move(text), options.coords, options.ha, options.va, parse_color(options.color),
         font_size("text", options.size), options.rotation, std::nullopt};
  if (options.box) {
    const double alpha = opacity("text", options.box->alpha);
    t.box = Text::Box{with_opacity(parse_color(options.box->edge), alpha),
                      with_opacity(parse_color(options.box->face), alpha), options.box->pad};
  }
  return std::get<Text>(artists_.emplace_back(std::move(t)));
}

Span& Axes::axvspan(double lo, double hi, const SpanOptions& options) {
  // lo and hi are not put in order.
  require_finite("axvspan", "limits", lo, hi);
  const Rgba color = with_opacity(parse_color(options.color), opacity("axvspan", options.alpha));
  return std::get<Span>(artists_.emplace_back(Span{SpanDirection::Vertical, lo, hi, color, options.label}));
}

Span& Axes::axhspan(double lo, double hi, const SpanOptions& options) {
  require_finite("axhspan", "limits", lo, hi);
  const Rgba color = with_opacity(parse_color(options.color), opacity("axhspan", options.alpha));
  return std::get<Span>(artists_.emplace_back(Span{SpanDirection::Horizontal, lo, hi, color, options.label}));
}

Histogram& Axes::hist(const std::vector<double>& values, const HistOptions& options) {
  if (options.bins < 1) throw base::ValueError("hist: bins must be at least 1, not " + std::to_string(options.bins));
  // Without a range or any finite values, the bins span 0 to 1.
  double lo = 0, hi = 1;
  if (options.range) {
    lo = (*options.range)[0];
    hi = (*options.range)[1];
    require_finite("hist", "range", lo, hi);
    if (lo > hi) throw base::ValueError("hist: range must not decrease, not " + num(lo) + " to " + num(hi));
  } else if (const auto range = finite_range(values)) {
    lo = (*range)[0];
    hi = (*range)[1];
  }
  // A single value, or a range of zero width, is widened by 0.5 each way so the bins have width:
  // all values 3 give [2.5, 3.5].
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double alpha = opacity("hist", options.alpha);
  // A cycle colour is taken only when no colour is given, so the cycle advances once per such
  // artist.
  const Rgba color = with_opacity(next_color(options.color), alpha);
  Binned binned = bin_values(values, options.bins, lo, hi);
  return std::get<Histogram>(
      artists_.emplace_back(Histogram{std::move(binned.edges), std::move(binned.counts), color, options.label}));
}

Line& Axes::plot(std::vector<double> x, std::vector<double> y, const LineOptions& options) {
  require_same_length("plot", x.size(), y.size());
  // The range is worked out from the data here; the other overload takes one built by the caller.
  DataRange range = DataRange::of(x, y);
  return plot(std::move(x), std::move(y), options, std::move(range));
}

Line& Axes::plot(std::vector<double> x, std::vector<double> y, const LineOptions& options, DataRange range) {
  // Checked again, since this overload may be called directly with its own range.
  require_same_length("plot", x.size(), y.size());
  require_range_of("plot", range, x);
  // Only validated; the width is stored as given.
  line_width("plot", options.width);
  const double alpha = opacity("plot", options.alpha);
  const Rgba color = with_opacity(next_color(options.color), alpha);
  return std::get<Line>(
      artists_.emplace_back(Line{std::move(x), std::move(y), color, options.width, options.label, std::move(range)}));
}

Step& Axes::step(std::vector<double> x, std::vector<double> y, const StepOptions& options) {
  require_same_length("step", x.size(), y.size());
  DataRange range = DataRange::of(x, y);
  return step(std::move(x), std::move(y), options, std::move(range));
}

Step& Axes::step(std::vector<double> x, std::vector<double> y, const StepOptions& options, DataRange range) {
  require_same_length("step", x.size(), y.size());
  // As for plot: a supplied range must fit these points and their x.
  require_range_of("step", range, x);
  line_width("step", options.width);
  const double alpha = opacity("step", options.alpha);
  const Rgba color = with_opacity(next_color(options.color), alpha);
  return std::get<Step>(artists_.emplace_back(
      Step{std::move(x), std::move(y), options.where, color, options.width, options.label, std::move(range)}));
}

Scatter& Axes::scatter(std::vector<double> x, std::vector<double> y, const ScatterOptions& options) {
  require_same_length("scatter", x.size(), y.size());
  require_one_or("scatter", "sizes", options.sizes.size(), x.size());
  for (double s : options.sizes) {
    // !(s >= 0) also refuses NaN, and isfinite refuses infinity.
    if (!(s >= 0) || !std::isfinite(s)) throw base::ValueError("scatter: sizes must be finite and not negative, not " + num(s));
  }
  Scatter s;
  s.alpha = opacity("scatter", options.alpha);
  line_width("scatter", options.linewidth);
  // values are copied, one per point, and fill_at maps them through cmap when drawn.
  if (options.values) {
    require_same_length("scatter", x.size(), options.values->size(), "x and values");
    Colormap::named(options.cmap);
    const auto range = finite_range(*options.values);
    Scatter::Mapped mapped{*options.values, options.cmap, options.vmin.value_or(range ? (*range)[0] : 0.0),
                           options.vmax.value_or(range ? (*range)[1] : 1.0)};
    require_finite("scatter", "colour limits", mapped.vmin, mapped.vmax);
    s.fill = std::move(mapped);
  } else {
    // The plain fill keeps its own alpha, which fill_at scales by s.alpha; the edge below takes
    // alpha now.
    s.fill = next_color(options.color);
  }
  if (options.edgecolor) s.edge = with_opacity(parse_color(*options.edgecolor), s.alpha);
  s.x = std::move(x);
  s.y = std::move(y);
  s.sizes = options.sizes;
  s.marker = options.marker;
  s.linewidth = options.linewidth;
  s.label = options.label;
  s.zorder = finite_zorder("scatter", options.zorder);
  return std::get<Scatter>(artists_.emplace_back(std::move(s)));
}

LineCollection& Axes::add_collection(std::vector<Polyline> segments, const CollectionOptions& options) {
  require_one_or("add_collection", "colors", options.colors.size(), segments.size());
  require_one_or("add_collection", "widths", options.widths.size(), segments.size());
  // Every width is checked, not just the first.
  for (double w : options.widths) line_width("add_collection", w);
  const double alpha = opacity("add_collection", options.alpha);
  LineCollection c{std::move(segments), {}, options.widths, options.label, finite_zorder("add_collection", options.zorder)};
  // Colours are parsed after the collection is built, each with the collection's alpha folded in.
  for (const auto& name : options.colors) c.colors.push_back(with_opacity(parse_color(name), alpha));
  return std::get<LineCollection>(artists_.emplace_back(std::move(c)));
}

namespace {

// Shared by circle and polygon: it checks width and alpha, then builds face and optional edge with
// the same opacity.
Patch make_patch(const char* where, PatchShape shape, Polyline points, double radius, const PatchOptions& options) {
  line_width(where, options.linewidth);
  const double alpha = opacity(where, options.alpha);
  Patch p{shape, std::move(points), radius, with_opacity(parse_color(options.face), alpha), std::nullopt,
          options.linewidth, options.label};
  if (options.edge) p.edge = with_opacity(parse_color(*options.edge), alpha);
  return p;
}

}  // namespace

Patch& Axes::add_circle(double x, double y, double radius, const PatchOptions& options) {
  require_finite("add_circle", "centre", x, y);
  // A zero radius is allowed; NaN fails !(radius >= 0).
  if (!(radius >= 0) || !std::isfinite(radius)) {
    throw base::ValueError("add_circle: radius must be finite and not negative, not " + num(radius));
  }
  return std::get<Patch>(
      artists_.emplace_back(make_patch("add_circle", PatchShape::Circle, {{x, y}}, radius, options)));
}

Patch& Axes::add_polygon(Polyline points, const PatchOptions& options) {
  // Fewer than three points enclose no area.
  if (points.size() < 3) {
    throw base::ValueError("add_polygon: a polygon needs at least 3 points, not " + std::to_string(points.size()));
  }
  for (const Point& p : points) require_finite("add_polygon", "points", p.x, p.y);
  return std::get<Patch>(
      artists_.emplace_back(make_patch("add_polygon", PatchShape::Polygon, std::move(points), 0, options)));
}

Rgba Axes::next_color(const std::optional<std::string>& given) {
  if (given) return parse_color(*given);
  // cycle_ counts only the artists that took a cycle colour.
  return cycle_color(cycle_++);
}

// ---- limits and ticks -------------------------------------------------------

void Axes::set_title(std::string text, double size) { title_ = {std::move(text), font_size("set_title", size)}; }
void Axes::set_xlabel(std::string text, double size) { xlabel_ = {std::move(text), font_size("set_xlabel", size)}; }
void Axes::set_ylabel(std::string text, double size) { ylabel_ = {std::move(text), font_size("set_ylabel", size)}; }

void Axes::set_xlim(double lo, double hi) {
  require_finite("set_xlim", "limits", lo, hi);
  // lo may exceed hi; both are stored as given.
  xlim_ = Limits{lo, hi};
}

void Axes::set_ylim(double lo, double hi) {
  require_finite("set_ylim", "limits", lo, hi);
  ylim_ = Limits{lo, hi};
}

// Limits set by the caller win; otherwise they are worked out from the artists on every call.
Limits Axes::xlim() const { return xlim_ ? *xlim_ : auto_limits(false); }
Limits Axes::ylim() const { return ylim_ ? *ylim_ : auto_limits(true); }

Limits Axes::auto_limits(bool y) const {
  Extent e;
  bool inverted = false;
  // Used by scatter only; its marker sizes do not widen the limits.
  auto add_points = [&](const std::vector<double>& xs, const std::vector<double>& ys) { e.add_all(y ? ys : xs); };
  for (const Artist& artist : artists_) {
    if (const auto* im = std::get_if<Image>(&artist)) {
      // Indices 0 and 1 are an image's left and right, and 2 and 3 its bottom and top.
      e.add_sticky(im->extent[y ? 2 : 0]);
      e.add_sticky(im->extent[y ? 3 : 1]);
      if (y && im->extent[2] > im->extent[3]) inverted = true;
    } else if (const auto* span = std::get_if<Span>(&artist)) {
      // A span counts only along its own axis: a vertical span gives its x range.
      if ((span->direction == SpanDirection::Horizontal) == y) {
        e.add(span->lo);
        e.add(span->hi);
      }
    } else if (const auto* h = std::get_if<Histogram>(&artist)) {
      if (y) {
        // Bars rise from 0, so 0 is a sticky y edge.
        e.add_sticky(0);
        for (auto c : h->counts) e.add(static_cast<double>(c));
      } else {
        e.add(h->edges.front());
        e.add(h->edges.back());
      }
    } else if (const auto* line = std::get_if<Line>(&artist)) {
      // Traces use the range worked out when they were added, not their points.
      y ? e.add_range(line->range.ylo, line->range.yhi) : e.add_range(line->range.xlo, line->range.xhi);
    } else if (const auto* st = std::get_if<Step>(&artist)) {
      y ? e.add_range(st->range.ylo, st->range.yhi) : e.add_range(st->range.xlo, st->range.xhi);
    } else if (const auto* sc = std::get_if<Scatter>(&artist)) {
      add_points(sc->x, sc->y);
    } else if (const auto* lc = std::get_if<LineCollection>(&artist)) {
      for (const auto& seg : lc->segments) {
        for (const auto& p : seg) e.add(y ? p.y : p.x);
      }
    } else if (const auto* patch = std::get_if<Patch>(&artist)) {
      for (const auto& p : patch->points) {
        // A polygon's radius is 0, so its corners count as they are; a circle adds its radius each
        // way around the centre.
        e.add((y ? p.y : p.x) - patch->radius);
        e.add((y ? p.y : p.x) + patch->radius);
      }
    }
  }
  // Nothing finite gives 0 to 1.
  if (e.lo > e.hi) return {0, 1};
  double lo = e.lo, hi = e.hi;
  if (lo == hi) {
    // One value is padded by 5% of itself, or by 1 at zero: 10 gives [9.5, 10.5].
    const double delta = lo == 0 ? 1 : 0.05 * std::abs(lo);
    lo -= delta;
    hi += delta;
  } else {
    const double margin = 0.05 * (hi - lo);
    double mlo = lo - margin, mhi = hi + margin;
    // A sticky edge between the data's end and the margin pulls the limit back to it. Histogram
    // counts 0 to 20 give a margin of 1, and the low limit stops at 0 rather than -1, so the
    // limits are [0, 21].
    for (double s : e.sticky) {
      if (s <= lo && s > mlo) mlo = s;
      if (s >= hi && s < mhi) mhi = s;
    }
    lo = mlo;
    hi = mhi;
  }
  // An image with bottom above top flips the y limits.
  return inverted ? Limits{hi, lo} : Limits{lo, hi};
}

namespace {

void set_ticks(const char* where, AxisTicks& ticks, std::vector<double> positions,
               std::optional<std::vector<std::string>> labels) {
  // Each position must be finite, and labels, if given, must match them in number.
  for (double p : positions) {
    if (!std::isfinite(p)) throw base::ValueError(std::string(where) + ": positions must be finite, not " + num(p));
  }
  if (labels) require_same_length(where, positions.size(), labels->size(), "positions and labels");
  ticks.positions = std::move(positions);
  // Labels not given clear any set earlier.
  ticks.labels = std::move(labels);
}

void set_style(const char* where, AxisTicks& ticks, double rotation, double size) {
  // Both checks run before anything is stored, so a failed call leaves the ticks unchanged.
  if (!std::isfinite(rotation)) throw base::ValueError(std::string(where) + ": rotation must be finite, not " + num(rotation));
  ticks.size = font_size(where, size);
  ticks.rotation = rotation;
}

}  // namespace

void Axes::set_xticks(std::vector<double> positions, std::optional<std::vector<std::string>> labels) {
  set_ticks("set_xticks", xticks_, std::move(positions), std::move(labels));
}
void Axes::set_yticks(std::vector<double> positions, std::optional<std::vector<std::string>> labels) {
  set_ticks("set_yticks", yticks_, std::move(positions), std::move(labels));
}
void Axes::set_xtick_style(double rotation, double size) { set_style("set_xtick_style", xticks_, rotation, size); }
void Axes::set_ytick_style(double rotation, double size) { set_style("set_ytick_style", yticks_, rotation, size); }

std::vector<const Artist*> Axes::legend_entries() const {
  std::vector<const Artist*> out;
  for (const Artist& a : artists_) {
    const std::string* label = std::visit(
        [](const auto& x) -> const std::string* {
          // Covers any artist type with a label member; Image and Text have none and never appear.
          if constexpr (requires { x.label; }) return &x.label;
          return nullptr;
        },
        a);
    // Empty labels and those starting with '_' are left out of the legend.
    if (label && !label->empty() && (*label)[0] != '_') out.push_back(&a);
  }
  return out;
}

}  // namespace platform::plot
