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
