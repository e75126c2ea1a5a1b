// Drawing a laid-out figure: page, then each axes (face, artists in order,
// frame, ticks, labels, title, legend), then colour bars and the suptitle.
#include <cairo.h>
#include <plplot/plplot.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/plot/layout_detail.hpp"
#include "platform/plot/painter.hpp"
#include "platform/plot/render_detail.hpp"
#include "platform/plot/scene.hpp"

namespace platform::plot::detail {

namespace {

const Rgba kWhite{1, 1, 1, 1};
const Rgba kBlack{0, 0, 0, 1};

// Holds the first PLplot abort message of the current draw; draw_figure clears it before drawing
// and returns it afterwards.
std::string& complaint() {
  static std::string text;
  return text;
}

// Keeps only the first message, so later aborts cannot hide the original cause; a null message is
// replaced by a fixed text.
void on_plplot_abort(PLCHAR_VECTOR message) {
  if (complaint().empty()) complaint() = message ? message : "unknown error";
}

// Moves every side outward by `by` pixels, so the width and height each grow by 2 × by.
Rect grown(const Rect& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Disjoint rectangles give zero width or height rather than a negative one.
Rect intersect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

// Rectangle between two data corners, clipped to the box.
Rect data_rect(const Transform& t, double x0, double y0, double x1, double y1, const Rect& box) {
  // Taking the min and the absolute difference below makes the result independent of corner order,
  // which matters for inverted axes.
  const Point a = t.to_pixel(x0, y0), b = t.to_pixel(x1, y1);
  // NaN pixel coordinates are sent to the low edge instead of propagating.
  const auto clamp = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
  // Clamping to the box plus 1 pixel keeps huge coordinates away from the device; the intersect
  // then trims the result back to the box.
  const Rect wide = grown(box, 1);
  const double ax = clamp(a.x, wide.x, wide.right()), bx = clamp(b.x, wide.x, wide.right());
  const double ay = clamp(a.y, wide.y, wide.bottom()), by = clamp(b.y, wide.y, wide.bottom());
  return intersect(Rect{std::min(ax, bx), std::min(ay, by), std::abs(bx - ax), std::abs(by - ay)}, box);
}

// The part of a closed polygon inside `box` (each side of the box cuts in
// turn), closed again; far-away corners never reach the device.
std::vector<Point> clip_polygon(std::vector<Point> poly, const Rect& box) {
  // Removes a repeated closing point so the wrap-around edge in cut is not zero-length; the
  // polygon is closed again at the end.
  if (!poly.empty() && poly.front() == poly.back()) poly.pop_back();
  // One Sutherland–Hodgman pass: it keeps the inside vertices and adds the crossing point wherever
  // an edge enters or leaves the half-plane.
  auto cut = [&](auto inside, auto cross) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Point& a = poly[i];
      const Point& b = poly[(i + 1) % poly.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) out.push_back(cross(a, b));
    }
    poly = std::move(out);
  };
  auto at_x = [](double x) {
    // cross is only called when the endpoints lie on opposite sides of the line, so the
    // denominators here and below are non-zero.
    return [x](const Point& a, const Point& b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  auto at_y = [](double y) {
    return [y](const Point& a, const Point& b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  // Each cut works on the result of the previous one: left, then right, then top, then bottom.
  cut([&](const Point& p) { return p.x >= box.x; }, at_x(box.x));
  cut([&](const Point& p) { return p.x <= box.right(); }, at_x(box.right()));
  cut([&](const Point& p) { return p.y >= box.y; }, at_y(box.y));
  cut([&](const Point& p) { return p.y <= box.bottom(); }, at_y(box.bottom()));
  // The result may have fewer than three points; callers check for that.
  if (!poly.empty()) poly.push_back(poly.front());
  return poly;
}

// Draws the artists of each axes, plus colour bars, in layout pixels through the Painter,
// converting point sizes with k_.
class SceneDrawer {
 public:
  SceneDrawer(Painter& painter, const Figure& fig, const FigureLayout& layout)
      : p_(painter), k_(px_per_pt(fig.dpi())), page_{0, 0, layout.width, layout.height} {}

  void axes(const Axes& ax, const AxesLayout& a) {
    // page() goes before drawing that may reach outside the box, and clip_to(box) goes before
    // drawing that must stay inside it.
    if (ax.axis_on()) {
      p_.page();
      p_.fill_rect(a.box, kWhite);
    }
    std::vector<const Artist*> stacked;
    stacked.reserve(ax.artists().size());
    for (const Artist& artist : ax.artists()) stacked.push_back(&artist);
    // A stable sort keeps insertion order among artists with equal zorder.
    std::stable_sort(stacked.begin(), stacked.end(),
                     [](const Artist* x, const Artist* y) { return zorder_of(*x) < zorder_of(*y); });
    for (const Artist* artist : stacked) {
      std::visit([&](const auto& x) { draw(x, a); }, *artist);
    }
    // The artists leave the clip set to the box, so it is reset before the frame, ticks and
    // labels, which lie outside it.
    p_.page();
    if (ax.axis_on()) {
      p_.stroke_rect(a.box, kFrameWidth, kBlack);
      decorations(ax, a);
    }
    if (!ax.title().text.empty()) {
      p_.text({a.box.x + a.box.width / 2, a.box.y - kTitlePad * k_}, ax.title().text, ax.title().size, HAlign::Center,
              VAlign::Bottom, 0, kBlack);
    }
    if (ax.legend_location()) legend(ax, a);
  }

  // Paints the map as a one-column image over the bar's value range, then adds a frame and ticks
  // on the right.
  void colorbar(const Colorbar& cb, const ColorbarLayout& c) {
    Image gradient;
    gradient.data = Matrix{Colormap::kSize, 1, std::vector<double>(Colormap::kSize)};
    const double lo = c.transform.y.lo, hi = c.transform.y.hi;
    for (std::size_t i = 0; i < Colormap::kSize; ++i) {
      // Each cell takes its centre value: cell 0 is lo + 0.5/256 × (hi − lo), so with vmin/vmax =
      // lo/hi, cell i picks map entry i.
      gradient.data.values[i] = lo + (static_cast<double>(i) + 0.5) / Colormap::kSize * (hi - lo);
    }
    gradient.cmap = cb.cmap;
    gradient.vmin = lo;
    gradient.vmax = hi;
    // Lower origin puts the lowest values at the bottom of the bar.
    gradient.origin = Origin::Lower;
    gradient.extent = {0, 1, lo, hi};
    p_.image(gradient, c.transform, c.box);
    p_.page();
    p_.stroke_rect(c.box, kFrameWidth, kBlack);
    // ticks.labels must have an entry for every position.
    for (std::size_t i = 0; i < c.ticks.positions.size(); ++i) {
      const double y = c.transform.to_pixel(0, c.ticks.positions[i]).y;
      p_.polyline({{c.box.right(), y}, {c.box.right() + kTickLength * k_, y}}, kTickWidth, kBlack);
      p_.text({c.box.right() + (kTickLength + kTickPad) * k_, y}, c.ticks.labels[i], kColorbarLabelSize, HAlign::Left,
              VAlign::Center, 0, kBlack);
    }
  }

 private:
  void draw(const Image& im, const AxesLayout& a) { p_.image(im, a.transform, a.box); }

  void draw(const Text& t, const AxesLayout& a) {
    // Data coordinates go through the axis limits; axes coordinates are fractions of the box.
    const Point at = t.coords == Coords::Data ? a.transform.to_pixel(t.x, t.y) : a.transform.axes_to_pixel(t.x, t.y);
    // Texts are not clipped to the axes, but one far off the page is not drawn at all.
    const Rect near_page{-page_.width, -page_.height, 3 * page_.width, 3 * page_.height};
    // The negated test also rejects NaN positions. The allowed area is the page extended by one
    // page size on each side.
    if (!(at.x >= near_page.x && at.x <= near_page.right() && at.y >= near_page.y && at.y <= near_page.bottom())) return;
    p_.page();
    p_.text(at, t.text, t.size, t.ha, t.va, t.rotation, t.color, t.box);
  }

  void draw(const Span& s, const AxesLayout& a) {
    const Transform& t = a.transform;
    // A vertical span covers the whole current y range, and a horizontal one the whole x range.
    const Rect r = s.direction == SpanDirection::Vertical ? data_rect(t, s.lo, t.y.lo, s.hi, t.y.hi, a.box)
                                                          : data_rect(t, t.x.lo, s.lo, t.x.hi, s.hi, a.box);
    p_.clip_to(a.box);
    p_.fill_rect(r, s.color);
  }

  // Bar i runs from edges[i] to edges[i + 1] and up from 0, so edges needs one more entry than
  // counts; empty bins are skipped.
  void draw(const Histogram& h, const AxesLayout& a) {
    p_.clip_to(a.box);
    for (std::size_t i = 0; i < h.counts.size(); ++i) {
      if (h.counts[i] == 0) continue;
      p_.fill_rect(data_rect(a.transform, h.edges[i], 0, h.edges[i + 1], static_cast<double>(h.counts[i]), a.box),
                   h.color);
    }
  }

  // A trace of n points, x and y given by `xat(i)` and `yat(i)` in data
  // units. Long ones are reduced to what each pixel column shows first
  // (`reduced` when the caller has done so already).
  template <class XAt, class YAt>
  void trace(std::size_t n, XAt xat, YAt yat, double width, const Rgba& color, const AxesLayout& a,
             std::optional<std::vector<Point>> reduced = std::nullopt) {
    const Transform::Affine px = a.transform.affine();
    // The trace counts as dense when the caller has already reduced it or it has more than twice
    // as many points as the box is pixels wide.
    const bool dense = reduced || n > dense_above(a);
    std::optional<std::vector<Point>> points = std::move(reduced);
    // reduce_sorted is tried first; when it yields nothing, reduce_trace reduces the general pixel
    // sequence.
    if (dense && !points) points = reduce_sorted(n, xat, yat, px);
    if (dense && !points) points = reduce_trace(n, [&](std::size_t i) { return px(xat(i), yat(i)); });
    // A sparse trace maps every point.
    if (!points) {
      points.emplace(n);
      for (std::size_t i = 0; i < n; ++i) (*points)[i] = px(xat(i), yat(i));
    }
    drop_level_runs(*points);
    p_.clip_to(a.box);
    // The clip area is grown by the stroke width plus 2 pixels so cut ends fall outside the box,
    // where clip_to hides them.
    for (const auto& piece : clip_polyline(*points, grown(a.box, width * k_ + 2))) {
      // Translucent traces stay in one stroke: the overlapping caps of chunks would show darker
      // where they meet.
      if (!dense || color.a < 1) {
        p_.polyline(piece, width, color);
        continue;
      }
      // A dense opaque trace goes out in short strokes that share their end
      // points: one long self-crossing stroke costs the rasteriser far more,
      // and the round caps join the pieces as a round join would.
      constexpr std::size_t kChunk = 16;
      // Steps of kChunk − 1 make neighbouring chunks share a point. For 40 points this gives [0,
      // 16), [15, 31) and [30, 40); the loop condition never emits a one-point stroke.
      for (std::size_t start = 0; start + 1 < piece.size(); start += kChunk - 1) {
        const std::size_t end = std::min(piece.size(), start + kChunk);
        p_.polyline(std::vector<Point>(piece.begin() + static_cast<std::ptrdiff_t>(start),
                                       piece.begin() + static_cast<std::ptrdiff_t>(end)),
                    width, color);
      }
    }
  }

  // The blocks of y of a trace of n points, when its range holds them.
  static const DataRange::Block* blocks_of(const DataRange& r, std::size_t n) {
    // Blocks are used only when the range is ascending, covers exactly n points and has ceil(n /
    // kBlock) blocks; otherwise this returns null.
    const bool whole = r.ascending && r.points == n && r.blocks.size() == (n + DataRange::kBlock - 1) / DataRange::kBlock;
    return whole ? r.blocks.data() : nullptr;
  }

  // More points than this on an axes are reduced before they are drawn.
  static std::size_t dense_above(const AxesLayout& a) { return 2 * static_cast<std::size_t>(std::max(1.0, a.box.width)); }

  void draw(const Line& l, const AxesLayout& a) {
    // Mismatched lengths are truncated to the shorter array.
    const std::size_t n = std::min(l.x.size(), l.y.size());
    std::optional<std::vector<Point>> reduced;
    if (n > dense_above(a))
      reduced = reduce_series(l.x.data(), l.y.data(), n, false, a.transform.affine(), l.range.ascending,
                              blocks_of(l.range, n));
    trace(n, [&](std::size_t i) { return l.x[i]; }, [&](std::size_t i) { return l.y[i]; }, l.width, l.color, a,
          std::move(reduced));
  }

  void draw(const Step& s, const AxesLayout& a) {
    // Mid steps are traced through corner() and are not reduced beforehand.
    if (s.where == StepWhere::Mid) {
      trace(s.corner_count(), [&](std::size_t i) { return s.corner(i).x; }, [&](std::size_t i) { return s.corner(i).y; },
            s.width, s.color, a);
      return;
    }
    // Corner 2k is point k; corner 2k - 1 turns between points k - 1 and k:
    // at the later x for a step after its point, at the earlier one before.
    const bool post = s.where == StepWhere::Post;
    std::optional<std::vector<Point>> reduced;
    const std::size_t n = std::min(s.x.size(), s.y.size());
    // Only post steps are reduced beforehand from the raw arrays.
    if (post && s.corner_count() > dense_above(a))
      reduced = reduce_series(s.x.data(), s.y.data(), n, true, a.transform.affine(), s.range.ascending,
                              blocks_of(s.range, n));
    // Post: corner i uses x[(i + 1) / 2] and y[i / 2], so corners 0, 1 and 2 are (x0, y0), (x1,
    // y0) and (x1, y1). Pre swaps this, so corner 1 is (x0, y1).
    trace(
        s.corner_count(), [&](std::size_t i) { return s.x[(i + (post ? 1 : 0)) / 2]; },
        [&](std::size_t i) { return s.y[(i + (post ? 0 : 1)) / 2]; }, s.width, s.color, a, std::move(reduced));
  }

  void draw(const Scatter& s, const AxesLayout& a) {
    p_.clip_to(a.box);
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      const Point c = a.transform.to_pixel(s.x[i], s.y[i]);
      // Marker sizes are areas, so the diameter is their square root.
      const double diameter = std::sqrt(s.size_at(i));
      const Rect reach = grown(a.box, diameter * k_ + s.linewidth * k_);
      // Markers whose centre lies farther from the box than their reach are skipped; NaN centres
      // fail the test too.
      if (!(c.x >= reach.x && c.x <= reach.right() && c.y >= reach.y && c.y <= reach.bottom())) continue;
      p_.marker(c, s.marker, diameter, s.fill_at(i), s.edge, s.linewidth);
    }
  }

  void draw(const LineCollection& lc, const AxesLayout& a) {
    p_.clip_to(a.box);
    // Each segment has its own width and colour and is clipped separately.
    for (std::size_t i = 0; i < lc.segments.size(); ++i) {
      std::vector<Point> points;
      points.reserve(lc.segments[i].size());
      for (const Point& pt : lc.segments[i]) points.push_back(a.transform.to_pixel(pt));
      const double width = lc.width_at(i);
      for (const auto& piece : clip_polyline(points, grown(a.box, width * k_ + 2))) {
        p_.polyline(piece, width, lc.color_at(i));
      }
    }
  }

  void draw(const Patch& patch, const AxesLayout& a) {
    std::vector<Point> outline;
    for (const Point& pt : patch.outline()) outline.push_back(a.transform.to_pixel(pt));
    const Rect reach = grown(a.box, patch.linewidth * k_ + 2);
    // The outline is clipped in pixel space to the box grown by the edge width, so no far-away
    // corner reaches the device.
    outline = clip_polygon(outline, reach);
    // A clipped outline with fewer than three points has no area, so nothing is drawn.
    if (outline.size() < 3) return;
    p_.clip_to(a.box);
    p_.polygon(outline, patch.face);
    // The edge follows the clipped outline; the parts that lie along the grown boundary fall
    // outside the box and are hidden by clip_to.
    if (patch.edge) p_.polyline(outline, patch.linewidth, *patch.edge);
  }

  void decorations(const Axes& ax, const AxesLayout& a) {
    const double tick = kTickLength * k_;
    const AxisTicks& xs = ax.xticks();
    const AxisTicks& ys = ax.yticks();
    for (std::size_t i = 0; i < a.xticks.positions.size(); ++i) {
      // Only the x pixel is used, so the y argument just needs to be a valid value.
      const double x = a.transform.to_pixel(a.xticks.positions[i], a.transform.y.lo).x;
      p_.polyline({{x, a.box.bottom()}, {x, a.box.bottom() + tick}}, kTickWidth, kBlack);
      p_.text({x, a.box.bottom() + tick + kTickPad * k_}, a.xticks.labels[i], xs.size, HAlign::Center, VAlign::Top,
              xs.rotation, kBlack);
    }
    for (std::size_t i = 0; i < a.yticks.positions.size(); ++i) {
      const double y = a.transform.to_pixel(a.transform.x.lo, a.yticks.positions[i]).y;
      p_.polyline({{a.box.x - tick, y}, {a.box.x, y}}, kTickWidth, kBlack);
      p_.text({a.box.x - tick - kTickPad * k_, y}, a.yticks.labels[i], ys.size, HAlign::Right, VAlign::Center,
              ys.rotation, kBlack);
    }
    if (!ax.xlabel().text.empty()) {
      // The label sits below the tallest tick label; with no tick labels it is offset only by
      // kLabelPad.
      const double below = a.xticks.labels.empty() ? 0 : tick + (kTickPad + tallest_label(a.xticks.labels, xs.size, xs.rotation)) * k_;
      p_.text({a.box.x + a.box.width / 2, a.box.bottom() + below + kLabelPad * k_}, ax.xlabel().text, ax.xlabel().size,
              HAlign::Center, VAlign::Top, 0, kBlack);
    }
    if (!ax.ylabel().text.empty()) {
      const double beside = a.yticks.labels.empty() ? 0 : tick + (kTickPad + widest_label(a.yticks.labels, ys.size, ys.rotation)) * k_;
      p_.text({a.box.x - beside - kLabelPad * k_, a.box.y + a.box.height / 2}, ax.ylabel().text, ax.ylabel().size,
              HAlign::Right, VAlign::Center, 90, kBlack);
    }
  }

  // Sizes the frame in ems of the legend font, places it in the chosen corner and draws a handle
  // and label per entry.
  void legend(const Axes& ax, const AxesLayout& a) {
    const auto entries = ax.legend_entries();
    if (entries.empty()) return;
    const double em = kLegendSize * k_;
    const double pad = 0.4 * em, handle = 2.0 * em, gap = 0.8 * em, spacing = 0.5 * em, margin = 0.5 * em;
    const double row = (kAscent + kDescent) * em;
    double widest = 0;
    std::vector<std::string_view> labels;
    for (const Artist* e : entries) {
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.label; }) labels.push_back(x.label);
          },
          *e);
      widest = std::max(widest, line_width_em(labels.back()) * em);
    }
    const double n = static_cast<double>(entries.size());
    // For example, with two entries the height is 2·pad + 2·row + spacing.
    const double w = 2 * pad + handle + gap + widest, h = 2 * pad + n * row + (n - 1) * spacing;
    const LegendLocation loc = *ax.legend_location();
    const bool right = loc == LegendLocation::UpperRight || loc == LegendLocation::LowerRight;
    const bool upper = loc == LegendLocation::UpperRight || loc == LegendLocation::UpperLeft;
    // Each corner position is inset from the box by margin.
    const Rect frame{right ? a.box.right() - margin - w : a.box.x + margin, upper ? a.box.y + margin : a.box.bottom() - margin - h,
                     w, h};
    p_.page();
    p_.fill_rect(frame, Rgba{1, 1, 1, 0.8});
    p_.stroke_rect(frame, 1.0, Rgba{0.8, 0.8, 0.8, 1});
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Row centres step by row + spacing, e.g. row 1 is at frame.y + pad + row + spacing + row/2.
      const double cy = frame.y + pad + static_cast<double>(i) * (row + spacing) + row / 2;
      const double hx = frame.x + pad;
      std::visit([&](const auto& x) { legend_handle(x, hx, cy, handle, em); }, *entries[i]);
      p_.text({hx + handle + gap, cy}, labels[i], kLegendSize, HAlign::Left, VAlign::Center, 0, kBlack);
    }
  }

  void patch_handle(const Rgba& c, double x, double cy, double len, double em) {
    p_.fill_rect({x, cy - 0.35 * em, len, 0.7 * em}, c);
  }
  void line_handle(const Rgba& c, double width, double x, double cy, double len) {
    p_.polyline({{x, cy}, {x + len, cy}}, width, c);
  }
  void legend_handle(const Span& s, double x, double cy, double len, double em) { patch_handle(s.color, x, cy, len, em); }
  void legend_handle(const Histogram& h, double x, double cy, double len, double em) {
    patch_handle(h.color, x, cy, len, em);
  }
  void legend_handle(const Line& l, double x, double cy, double len, double) { line_handle(l.color, l.width, x, cy, len); }
  void legend_handle(const Step& s, double x, double cy, double len, double) { line_handle(s.color, s.width, x, cy, len); }
  void legend_handle(const LineCollection& c, double x, double cy, double len, double) {
    // Uses the first segment's colour and width; an empty collection gets no handle.
    if (!c.colors.empty()) line_handle(c.colors.front(), c.widths.front(), x, cy, len);
  }
  void legend_handle(const Scatter& s, double x, double cy, double len, double) {
    std::optional<Rgba> fill;
    // Shows the first point that has a fill.
    for (std::size_t i = 0; i < s.x.size() && !fill; ++i) fill = s.fill_at(i);
    // Caps the marker at 0.8 of the legend font size so it fits the row.
    const double diameter = std::min(std::sqrt(s.sizes.front()), kLegendSize * 0.8);
    p_.marker({x + len / 2, cy}, s.marker, diameter, fill, s.edge, s.linewidth);
  }
  void legend_handle(const Patch& p, double x, double cy, double len, double em) { patch_handle(p.face, x, cy, len, em); }
  // Images and texts draw no handle, but their label is still drawn.
  void legend_handle(const Image&, double, double, double, double) {}
  void legend_handle(const Text&, double, double, double, double) {}

  Painter& p_;
  double k_;  // layout pixels per point
  Rect page_;
};

// Whether PLplot offers the extcairo device (plinit would end the process
// without it).
bool have_extcairo() {
  // Computed once per process.
  static const bool found = [] {
    constexpr int kMax = 128;
    PLCHAR_VECTOR menu[kMax];
    PLCHAR_VECTOR names[kMax];
    PLCHAR_VECTOR* menu_p = menu;
    PLCHAR_VECTOR* names_p = names;
    int n = kMax;
    // plgDevs fills at most n entries and sets n to the number of devices it found.
    plgDevs(&menu_p, &names_p, &n);
    for (int i = 0; i < n; ++i) {
      if (names[i] && std::string_view(names[i]) == "extcairo") return true;
    }
    return false;
  }();
  return found;
}

}  // namespace

// Sets up a PLplot stream on the extcairo device, draws the page, axes, colour bars and suptitle,
// and returns the first PLplot complaint, which is empty when none occurred. plsdev and plspage
// must come before plinit, and the cairo context is passed in after it.
std::string draw_figure(const Figure& fig, const FigureLayout& layout, cairo_t* cr, const Device& device) {
  // Checked before plinit, which would end the process if the device were missing.
  if (!have_extcairo()) return "PLplot's extcairo device is not installed (Debian package plplot-driver-cairo)";
  complaint().clear();
  plsabort(on_plplot_abort);
  plsdev("extcairo");
  // The page size is given in device pixels, while drawing uses layout units.
  plspage(0, 0, device.width, device.height, 0, 0);
  plinit();
  pl_cmd(PLESC_DEVINIT, cr);
  pladv(0);
  Painter painter(cr, device);
  painter.page();
  painter.fill_rect({0, 0, layout.width, layout.height}, kWhite);
  SceneDrawer drawer(painter, fig, layout);
  // fig.axes() and layout.axes are parallel by index, as are the colour bars below.
  for (std::size_t i = 0; i < fig.axes().size(); ++i) drawer.axes(*fig.axes()[i], layout.axes[i]);
  for (std::size_t i = 0; i < fig.colorbars().size(); ++i) drawer.colorbar(fig.colorbars()[i], layout.colorbars[i]);
  if (const auto& sup = fig.suptitle(); sup && !sup->text.empty()) {
    painter.page();
    // y counts up from the bottom: with a height of 480, y = 0.98 puts the text's top 9.6 units
    // below the top edge.
    painter.text({layout.width / 2, (1 - sup->y) * layout.height}, sup->text, sup->size, HAlign::Center, VAlign::Top,
                 0, kBlack);
  }
  // Ends the stream before the collected complaint is returned.
  plend1();
  return complaint();
}

}  // namespace platform::plot::detail
