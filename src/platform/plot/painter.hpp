// Drawing primitives over PLplot's current stream and the cairo context it
// draws on, in layout pixels (x right, y down) and points. Private to the
// plotting layer; used under the renderer's lock only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/plot/artists.hpp"
#include "platform/plot/render_detail.hpp"

namespace platform::plot::detail {

class Painter {
 public:
  Painter(cairo_t* cr, const Device& device) : cr_(cr), device_(device) {}
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Drawing area: the whole page, or a box that clips what follows.
  void page();
  void clip_to(const Rect& box);

  void polyline(const std::vector<Point>& points, double width_pt, const Rgba& color);
  void polygon(const std::vector<Point>& points, const Rgba& color);
  void fill_rect(const Rect& r, const Rgba& color);
  void stroke_rect(const Rect& r, double width_pt, const Rgba& color);
  // A marker of `diameter_pt` centred on `centre`, filled and/or outlined.
  // On a raster device each distinct marker is drawn once and then copied
  // to every place, its centre on the nearest pixel (as raster plotting
  // programs place markers); vector devices get every marker as a path.
  void marker(Point centre, Marker shape, double diameter_pt, const std::optional<Rgba>& fill,
              const std::optional<Rgba>& edge, double edge_width_pt);
  // Text anchored at `anchor`: the alignments place the box around the
  // (rotated) text on the anchor; lines split at "\n".
  void text(Point anchor, std::string_view text, double size_pt, HAlign ha, VAlign va, double rotation,
            const Rgba& color, const std::optional<Text::Box>& box = std::nullopt);
  // Image cells painted straight onto the cairo surface, clipped to `clip`.
  void image(const Image& image, const Transform& transform, const Rect& clip);

 private:
  double dx(double px) const { return px * device_.per_px; }
  double wy(double py) const { return device_.height - py * device_.per_px; }
  void set_color(const Rgba& c);
  using SpriteKey = std::tuple<int, double, std::optional<std::uint32_t>, std::optional<std::uint32_t>, double>;
  struct Sprite {
    cairo_surface_t* surface = nullptr;
    int centre = 0;  // pixel of the marker's centre, in both directions
  };
  const Sprite& sprite(Marker shape, double diameter_pt, const std::optional<Rgba>& fill,
                       const std::optional<Rgba>& edge, double edge_width_pt);

  cairo_t* cr_;
  Device device_;
  std::optional<Rect> clip_;  // layout pixels; none for the whole page
  std::map<SpriteKey, Sprite> sprites_;
};

}  // namespace platform::plot::detail
