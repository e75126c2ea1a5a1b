/*
 * Draws the figure's primitives (lines, filled polygons, rectangles, markers, text and
 * colour-mapped images), mostly through PLplot. Raster markers and images are painted straight
 * onto the cairo context cr_. Callers pass figure pixels with y pointing down, and each primitive
 * converts them to device units before drawing. page() sets PLplot's viewport and window to the
 * whole device, and clip_to narrows both to a box that it keeps in clip_ for markers painted with
 * cairo. Pending PLplot output is flushed before any direct cairo paint. Marker sprites are cached
 * in sprites_ by shape, size, colours and edge width, and they are freed with the Painter.
 */
#include "platform/plot/painter.hpp"

#include <cairo.h>
#include <plplot/plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "platform/plot/font_metrics.hpp"

namespace platform::plot::detail {

namespace {

constexpr PLINT kPen = 15;  // the colour-map entry every primitive draws with

// PLplot reads "#" as the start of an escape sequence; "##" is a plain "#".
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // For example, "50#" becomes "50##".
  for (char c : s) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

// PLplot's character height (mm) for text whose em is `em` device units:
// its cairo driver sets a font of 4/3 of the height, read at 72 units per inch.
double char_height_mm(double em) { return em * 0.75 * 25.4 / 72.0; }

}  // namespace

Painter::~Painter() {
  // Each cached sprite owns its surface, and this is the only place it is released.
  for (auto& [key, sprite] : sprites_) cairo_surface_destroy(sprite.surface);
}

void Painter::page() {
  plvpor(0, 1, 0, 1);
  // The window spans the whole device in device units, so coordinates given to PLplot map one to
  // one across the page.
  plwind(0, device_.width, 0, device_.height);
  clip_.reset();
}

void Painter::clip_to(const Rect& box) {
  clip_ = box;
  const double x0 = dx(box.x), x1 = dx(box.right());
  // The box's bottom edge gives the lower window y and its top edge the upper one.
  const double y0 = wy(box.bottom()), y1 = wy(box.y);
  const double w = device_.width, h = device_.height;
  // An empty, inverted or NaN box falls back to the whole page, and page() clears the clip_ that
  // was just set.
  if (!(x1 > x0) || !(y1 > y0)) {
    page();
    return;
  }
  // The viewport fractions and the window limits describe the same rectangle, so coordinates stay
  // the same while drawing is cut to that rectangle.
  plvpor(x0 / w, x1 / w, y0 / h, y1 / h);
  plwind(x0, x1, y0, y1);
}

void Painter::set_color(const Rgba& c) {
  // The single pen entry is rewritten before each primitive, with c.a as its alpha, so every
  // primitive gets its own colour.
  plscol0a(kPen, c.red8(), c.green8(), c.blue8(), c.a);
  plcol0(kPen);
}

void Painter::polyline(const std::vector<Point>& points, double width_pt, const Rgba& color) {
  // Fewer than two points, a transparent colour, or a width that is zero, negative or NaN draws
  // nothing.
  if (points.size() < 2 || color.a <= 0 || !(width_pt > 0)) return;
  std::vector<PLFLT> xs(points.size()), ys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    xs[i] = dx(points[i].x);
    ys[i] = wy(points[i].y);
  }
  set_color(color);
  // The line width is given in points and scaled by device_.per_pt.
  plwidth(width_pt * device_.per_pt);
  plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

void Painter::polygon(const std::vector<Point>& points, const Rgba& color) {
  if (points.size() < 3 || color.a <= 0) return;
  std::vector<PLFLT> xs(points.size()), ys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    xs[i] = dx(points[i].x);
    ys[i] = wy(points[i].y);
  }
  set_color(color);
  plfill(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

void Painter::fill_rect(const Rect& r, const Rgba& color) {
  polygon({{r.x, r.y}, {r.right(), r.y}, {r.right(), r.bottom()}, {r.x, r.bottom()}}, color);
}

void Painter::stroke_rect(const Rect& r, double width_pt, const Rgba& color) {
  // The first corner is repeated to close the outline.
  polyline({{r.x, r.y}, {r.right(), r.y}, {r.right(), r.bottom()}, {r.x, r.bottom()}, {r.x, r.y}}, width_pt, color);
}

namespace {

std::optional<std::uint32_t> packed(const std::optional<Rgba>& c) {
  // An absent or fully transparent colour gives an empty key, so all such markers share one cached
  // sprite. Other colours pack as alpha, red, green and blue bytes.
  if (!c || c->a <= 0) return std::nullopt;
  return (std::uint32_t{static_cast<std::uint8_t>(std::lround(c->a * 255))} << 24) | (std::uint32_t{c->red8()} << 16) |
         (std::uint32_t{c->green8()} << 8) | c->blue8();
}

void cairo_color(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.red8() / 255.0, c.green8() / 255.0, c.blue8() / 255.0, c.a); }

}  // namespace

const Painter::Sprite& Painter::sprite(Marker shape, double diameter_pt, const std::optional<Rgba>& fill,
                                       const std::optional<Rgba>& edge, double edge_width_pt) {
  const SpriteKey key{static_cast<int>(shape), diameter_pt, packed(fill), packed(edge), edge_width_pt};
  const auto found = sprites_.find(key);
  if (found != sprites_.end()) return found->second;
  const double r = diameter_pt * device_.per_pt / 2;
  // The edge width counts only when the edge is visible and its width is positive.
  const double w = edge && edge->a > 0 && edge_width_pt > 0 ? edge_width_pt * device_.per_pt : 0;
  Sprite s;
  // Half of a stroke lies outside the outline, so the margin covers r + w / 2 plus one pixel. With
  // r = 6 and w = 2, the centre is 8 and the side is 17, and an odd side leaves one pixel exactly
  // at the centre.
  s.centre = static_cast<int>(std::ceil(r + w / 2)) + 1;
  const int side = 2 * s.centre + 1;
  s.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(s.surface);
  const double mid = s.centre + 0.5;  // the centre of the centre pixel
  if (shape == Marker::Square) {
    cairo_rectangle(cr, mid - r, mid - r, 2 * r, 2 * r);
  } else {
    cairo_arc(cr, mid, mid, r, 0, 2 * std::numbers::pi);
  }
  if (fill && fill->a > 0) {
    cairo_color(cr, *fill);
    // fill_preserve keeps the path so the edge stroke that follows can use it.
    cairo_fill_preserve(cr);
  }
  if (w > 0) {
    cairo_color(cr, *edge);
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s.surface);
  // The map takes over the surface, which the destructor frees.
  return sprites_.emplace(key, s).first->second;
}

void Painter::marker(Point c, Marker shape, double diameter_pt, const std::optional<Rgba>& fill,
                     const std::optional<Rgba>& edge, double edge_width_pt) {
  const double r = diameter_pt * device_.per_pt / 2;
  if (!(r > 0)) return;
  // Raster output with a radius under 512 units blits a cached sprite, while larger markers and
  // vector output are drawn as shapes.
  if (device_.raster && r < 512) {
    const Sprite& s = sprite(shape, diameter_pt, fill, edge, edge_width_pt);
    // Pending PLplot drawing is flushed onto the surface first, and the sprite is painted after
    // it.
    plflush();
    cairo_save(cr_);
    // The sprite is placed under the identity matrix, and the stored clip_ box is applied to it as
    // well.
    cairo_identity_matrix(cr_);
    if (clip_) {
      cairo_rectangle(cr_, dx(clip_->x), clip_->y * device_.per_px, dx(clip_->width), clip_->height * device_.per_px);
      cairo_clip(cr_);
    }
    // Flooring to whole units and subtracting centre lands the marker's position on the sprite's
    // centre pixel.
    const double x = std::floor(dx(c.x)) - s.centre, y = std::floor(c.y * device_.per_px) - s.centre;
    cairo_set_source_surface(cr_, s.surface, x, y);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return;
  }
  const PLFLT x = dx(c.x), y = wy(c.y);
  if (shape == Marker::Square) {
    // h turns the radius in device units back into figure pixels for fill_rect and stroke_rect.
    const double h = r / device_.per_px;
    const Rect box{c.x - h, c.y - h, 2 * h, 2 * h};
    if (fill) fill_rect(box, *fill);
    if (edge) stroke_rect(box, edge_width_pt, *edge);
    return;
  }
  if (fill && fill->a > 0) {
    set_color(*fill);
    // The circle is drawn once filled and once as an outline with its own width.
    plarc(x, y, r, r, 0, 360, 0, 1);
  }
  if (edge && edge->a > 0 && edge_width_pt > 0) {
    set_color(*edge);
    plwidth(edge_width_pt * device_.per_pt);
    plarc(x, y, r, r, 0, 360, 0, 0);
  }
}

void Painter::text(Point anchor, std::string_view text, double size_pt, HAlign ha, VAlign va, double rotation,
                   const Rgba& color, const std::optional<Text::Box>& box) {
  // Empty text still draws its box when one is given.
  if (text.empty() && !box) return;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // In device units from here on, y down.
  const double em = size_pt * device_.per_pt;
  const double n = static_cast<double>(lines.size());
  double w = 0;
  for (auto line : lines) w = std::max(w, line_width_em(line) * em);
  // These use the same metrics as text_extent, so the drawn text matches the space the layout
  // reserved.
  const double h = ((n - 1) * kLineSpacing + kAscent + kDescent) * em;
  const double t = rotation * std::numbers::pi / 180;
  const double cs = std::cos(t), sn = std::sin(t);
  // bw and bh bound the rotated text block, and horizontal alignment and Top or Bottom move the
  // centre by half of them.
  const double bw = w * std::abs(cs) + h * std::abs(sn), bh = w * std::abs(sn) + h * std::abs(cs);
  const double ax = dx(anchor.x), ay = anchor.y * device_.per_px;
  double cx = ax, cy = ay;
  if (ha == HAlign::Left) cx += bw / 2;
  if (ha == HAlign::Right) cx -= bw / 2;
  switch (va) {
    case VAlign::Top: cy += bh / 2; break;
    case VAlign::Bottom: cy -= bh / 2; break;
    // The centre moves so that the last line's baseline, which lies -h / 2 + kAscent * em + (n -
    // 1) * kLineSpacing * em from it, falls on the anchor.
    case VAlign::Baseline: cy += h / 2 - kAscent * em - (n - 1) * kLineSpacing * em; break;
    case VAlign::Center: break;
  }
  // Local (unrotated) offsets from the centre, turned counter-clockwise on the page.
  auto place = [&](double lx, double ly) { return Point{cx + lx * cs + ly * sn, cy - lx * sn + ly * cs}; };
  if (box) {
    // The pad is in ems. Because y points down, a positive angle turns offsets counter-clockwise
    // on the page. The corners are divided back into figure pixels because polygon and polyline
    // take figure pixels.
    const double pad = box->pad * em;
    std::vector<Point> corners;
    for (auto [lx, ly] : {std::pair{-w / 2 - pad, -h / 2 - pad}, {w / 2 + pad, -h / 2 - pad},
                          {w / 2 + pad, h / 2 + pad}, {-w / 2 - pad, h / 2 + pad}}) {
      const Point d = place(lx, ly);
      corners.push_back({d.x / device_.per_px, d.y / device_.per_px});
    }
    polygon(corners, box->face);
    corners.push_back(corners.front());
    // The outline is closed by repeating the first corner and is 1 point wide.
    polyline(corners, 1.0, box->edge);
  }
  // A transparent text colour skips only the glyphs, so the box has already been drawn.
  if (color.a <= 0) return;
  set_color(color);
  // With em = 24 device units, the character height passed is 24 * 0.75 * 25.4 / 72 = 6.35 mm.
  plschr(char_height_mm(em), 1.0);
  // just is PLplot's justification along the text direction, and lx puts the reference point at
  // the block's left edge, centre or right edge to match.
  const double just = ha == HAlign::Left ? 0 : ha == HAlign::Center ? 0.5 : 1;
  const double lx = ha == HAlign::Left ? -w / 2 : ha == HAlign::Center ? 0 : w / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Empty lines draw nothing but still take up their line spacing.
    if (lines[i].empty()) continue;
    // PLplot's reference point sits half a capital's height above the baseline.
    const double baseline = -h / 2 + kAscent * em + static_cast<double>(i) * kLineSpacing * em;
    const Point ref = place(lx, baseline - 0.5 * kCapHeight * em);
    // The y position is flipped to PLplot's upward y, and (cs, sn) gives the direction of the
    // baseline.
    plptex(ref.x, device_.height - ref.y, cs, sn, just, escape(lines[i]).c_str());
  }
}

void Painter::image(const Image& im, const Transform& transform, const Rect& clip) {
  const int rows = static_cast<int>(im.data.rows), cols = static_cast<int>(im.data.cols);
  const bool upper = im.origin == Origin::Upper;
  // With Origin::Upper, row 0 is at extent[3]; otherwise it is at extent[2].
  const Point a = transform.to_pixel(im.extent[0], upper ? im.extent[3] : im.extent[2]);  // row 0, column 0 corner
  const Point b = transform.to_pixel(im.extent[1], upper ? im.extent[2] : im.extent[3]);  // opposite corner
  // In device units, y down.
  const double x0 = dx(a.x), y0 = a.y * device_.per_px;
  // These are signed cell sizes, negative when the columns run leftward or the rows run upward on
  // the page.
  const double cw = (dx(b.x) - x0) / cols, rh = (b.y * device_.per_px - y0) / rows;  // may be negative
  // Cells that are nearly zero in size, or whose size is infinite or NaN, draw nothing.
  if (!(std::abs(cw) > 1e-9) || !(std::abs(rh) > 1e-9) || !std::isfinite(cw) || !std::isfinite(rh)) return;
  const double cx0 = dx(clip.x), cx1 = dx(clip.right()), cy0 = clip.y * device_.per_px, cy1 = clip.bottom() * device_.per_px;
  // Only the cells that reach into the clip box are painted.
  auto visible = [](double lo, double hi, double origin, double step, int count) {
    // The clip interval is converted to cell indices, floored and ceiled, then clamped to [0,
    // count], and the swap handles a negative step. With origin 100, step 10 and a clip from 125
    // to 160, cells 2 up to 6 are painted.
    double first = (lo - origin) / step, last = (hi - origin) / step;
    if (first > last) std::swap(first, last);
    return std::pair<int, int>{static_cast<int>(std::clamp(std::floor(first), 0.0, static_cast<double>(count))),
                               static_cast<int>(std::clamp(std::ceil(last), 0.0, static_cast<double>(count)))};
  };
  const auto [c0, c1] = visible(cx0, cx1, x0, cw, cols);
  const auto [r0, r1] = visible(cy0, cy1, y0, rh, rows);
  if (c0 >= c1 || r0 >= r1) return;
  const int w = c1 - c0, h = r1 - r0;

  const Colormap& map = Colormap::named(im.cmap);
  std::uint32_t table[Colormap::kSize];
  for (std::size_t i = 0; i < Colormap::kSize; ++i) {
    const Rgba& c = map.table()[i];
    // Each colour-map entry becomes an opaque packed pixel.
    table[i] = 0xff000000u | (std::uint32_t{c.red8()} << 16) | (std::uint32_t{c.green8()} << 8) | c.blue8();
  }
  const double span = im.vmax - im.vmin;
  // A zero or negative span gives a scale of 0, so every non-NaN value maps to the first entry.
  const double scale = span > 0 ? Colormap::kSize / span : 0;
  auto cell = [&](int r, int c) -> std::uint32_t {
    const double v = im.data.values[static_cast<std::size_t>(r) * cols + c];
    if (std::isnan(v)) return 0;  // transparent
    const double k = (v - im.vmin) * scale;
    // The value k is truncated to an index. Values below vmin, or a NaN k, take entry 0, and
    // values at or beyond the last entry take the last one. NaN data returns 0, which is a
    // transparent pixel.
    return table[!(k > 0) ? 0 : k >= Colormap::kSize - 1 ? Colormap::kSize - 1 : static_cast<std::size_t>(k)];
  };

  // Pending PLplot output is flushed before painting on cr_ directly.
  plflush();
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_scale(cr_, device_.cairo_scale, device_.cairo_scale);
  cairo_rectangle(cr_, cx0, cy0, cx1 - cx0, cy1 - cy0);
  cairo_clip(cr_);
  // For cells larger than 1e5 units, each visible cell is filled as its own rectangle. Its edges
  // are held within one unit of the clip box, so no coordinate strays far from it.
  if (std::abs(cw) > 1e5 || std::abs(rh) > 1e5) {
    // Zoomed far into a few cells: paint each as a rectangle held near the clip box.
    auto near = [](double v, double lo, double hi) { return std::clamp(v, lo - 1, hi + 1); };
    for (int r = r0; r < r1; ++r) {
      for (int c = c0; c < c1; ++c) {
        const std::uint32_t px = cell(r, c);
        // Transparent (NaN) cells are skipped.
        if (px == 0) continue;
        const double ax = near(x0 + c * cw, cx0, cx1), bx = near(x0 + (c + 1) * cw, cx0, cx1);
        const double ay = near(y0 + r * rh, cy0, cy1), by = near(y0 + (r + 1) * rh, cy0, cy1);
        cairo_set_source_rgb(cr_, ((px >> 16) & 0xff) / 255.0, ((px >> 8) & 0xff) / 255.0, (px & 0xff) / 255.0);
        cairo_rectangle(cr_, std::min(ax, bx), std::min(ay, by), std::abs(bx - ax), std::abs(by - ay));
        cairo_fill(cr_);
      }
    }
    cairo_restore(cr_);
    return;
  }
  // The surface holds only the visible cells, one pixel each.
  cairo_surface_t* cells = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(cells) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(cells);
    unsigned char* data = cairo_image_surface_get_data(cells);
    const int stride = cairo_image_surface_get_stride(cells);
    for (int r = r0; r < r1; ++r) {
      // Rows are addressed by the surface's stride, which can be wider than 4 * w bytes.
      auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r - r0) * stride);
      for (int c = c0; c < c1; ++c) out[c - c0] = cell(r, c);
    }
    // mark_dirty tells cairo that the pixels were written directly.
    cairo_surface_mark_dirty(cells);
    cairo_translate(cr_, x0 + c0 * cw, y0 + r0 * rh);
    // Scaling by the signed cell sizes stretches each pixel over one cell and flips the image
    // where a size is negative.
    cairo_scale(cr_, cw, rh);
    cairo_set_source_surface(cr_, cells, 0, 0);
    // Nearest filtering keeps cell edges sharp instead of blending neighbouring cells.
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, 0, 0, w, h);
    cairo_fill(cr_);
  }
  // If creation failed, nothing is painted, but the surface is destroyed either way.
  cairo_surface_destroy(cells);
  cairo_restore(cr_);
}

}  // namespace platform::plot::detail
