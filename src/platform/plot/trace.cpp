#include <algorithm>
#include <cmath>

#include "platform/plot/render_detail.hpp"

namespace platform::plot::detail {

namespace {

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Liang-Barsky: the part of segment a-b inside the box, if any. Where an
// edge cuts the segment, that coordinate is set to the edge exactly (huge
// coordinates would otherwise lose it to rounding).
bool clip_segment(Point& a, Point& b, const Rect& box) {
  double t0 = 0, t1 = 1;
  int plane0 = -1, plane1 = -1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - box.x, box.right() - a.x, a.y - box.y, box.bottom() - a.y};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0 && t > t0) {
      t0 = t;
      plane0 = i;
    } else if (p[i] > 0 && t < t1) {
      t1 = t;
      plane1 = i;
    }
    if (t0 > t1) return false;
  }
  const double edges[4] = {box.x, box.right(), box.y, box.bottom()};
  auto at = [&](double t, int plane) {
    Point out{a.x + t * dx, a.y + t * dy};
    if (plane >= 0) (plane < 2 ? out.x : out.y) = edges[plane];
    out.x = std::clamp(out.x, box.x, box.right());
    out.y = std::clamp(out.y, box.y, box.bottom());
    return out;
  };
  const Point start = plane0 < 0 ? a : at(t0, plane0);
  const Point end = plane1 < 0 ? b : at(t1, plane1);
  a = start;
  b = end;
  return true;
}

}  // namespace

std::vector<Point> reduce_trace(const std::vector<Point>& points) {
  auto reduced = reduce_trace(points.size(), [&](std::size_t i) { return points[i]; });
  return reduced ? std::move(*reduced) : points;
}

std::optional<std::vector<Point>> reduce_series(const double* x, const double* y, std::size_t n, bool turns,
                                                const Transform::Affine& px, bool checked) {
  if (!(px.kx > 0) || !std::isfinite(px.kx) || !std::isfinite(px.x0) || n == 0) return std::nullopt;
  if (!std::isfinite(x[0]) || !std::isfinite(y[0])) return std::nullopt;
  // Corners by number: with turns, 2k is point k and 2k - 1 the turn before
  // it; without, k is point k.
  auto corner = [&](std::size_t c) -> Point {
    if (!turns) return px(x[c], y[c]);
    return c % 2 == 0 ? px(x[c / 2], y[c / 2]) : px(x[(c + 1) / 2], y[(c - 1) / 2]);
  };
  std::vector<Point> out;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t first = i;
    if (!checked && (!(x[i] >= x[first > 0 ? first - 1 : 0]) || !std::isfinite(x[i]) || !std::isfinite(y[i])))
      return std::nullopt;
    const double column = std::floor(px.x0 + px.kx * x[i]);
    const double bound = (column + 1 - px.x0) / px.kx;
    // The column opens with the turn into its first point, if any; later
    // turns repeat the value just seen, so they are never a first extreme.
    std::size_t open = turns ? 2 * first : first;
    double ylo = y[first], yhi = y[first];
    std::size_t lo = open, hi = open;
    if (turns && first > 0) {
      open = 2 * first - 1;
      const double t = y[first - 1];
      if (t <= ylo) ylo = t, lo = open;
      if (t >= yhi) yhi = t, hi = open;
    }
    if (checked) {
      const std::size_t end = static_cast<std::size_t>(std::lower_bound(x + i + 1, x + n, bound) - x);
      for (++i; i < end; ++i) {
        const double v = y[i];
        if (v < ylo) ylo = v, lo = turns ? 2 * i : i;
        if (v > yhi) yhi = v, hi = turns ? 2 * i : i;
      }
    } else {
      for (++i; i < n && x[i] < bound; ++i) {
        const double v = y[i];
        // Checked on the way (one pass over the data): x ascending, all finite.
        if (!(x[i] >= x[i - 1]) || !std::isfinite(v)) return std::nullopt;
        if (v < ylo) ylo = v, lo = turns ? 2 * i : i;
        if (v > yhi) yhi = v, hi = turns ? 2 * i : i;
      }
    }
    const std::size_t last = turns ? 2 * (i - 1) : i - 1;
    const std::size_t kept[4] = {first == 0 ? open : std::min(lo, hi), std::min(lo, hi), std::max(lo, hi),
                                 i == n ? last : std::max(lo, hi)};
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == 0 || kept[k] != kept[k - 1]) out.push_back(corner(kept[k]));
    }
  }
  return out;
}

std::vector<std::vector<Point>> clip_polyline(const std::vector<Point>& points, const Rect& box) {
  std::vector<std::vector<Point>> pieces;
  std::vector<Point> piece;
  auto flush = [&] {
    if (piece.size() >= 2) pieces.push_back(std::move(piece));
    piece.clear();
  };
  for (std::size_t i = 1; i < points.size(); ++i) {
    Point a = points[i - 1], b = points[i];
    if (!finite(a) || !finite(b)) {
      flush();
      continue;
    }
    const Point original_b = b;
    if (!clip_segment(a, b, box)) {
      flush();
      continue;
    }
    if (piece.empty() || !(piece.back() == a)) {
      flush();
      piece.push_back(a);
    }
    piece.push_back(b);
    if (!(b == original_b)) flush();
  }
  flush();
  return pieces;
}

}  // namespace platform::plot::detail
