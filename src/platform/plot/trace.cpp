#include <algorithm>
#include <cmath>

#include "platform/plot/render_detail.hpp"

namespace platform::plot::detail {

namespace {

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Reduces one run of finite points whose x does not decrease.
void reduce_run(const Point* first, const Point* last, std::vector<Point>& out) {
  for (const Point* p = first; p != last;) {
    const double column = std::floor(p->x);
    const Point* end = p;
    const Point *low = p, *high = p;
    while (end != last && std::floor(end->x) == column) {
      if (end->y < low->y) low = end;
      if (end->y > high->y) high = end;
      ++end;
    }
    const Point* keep[4] = {p, low < high ? low : high, low < high ? high : low, end - 1};
    const Point* previous = nullptr;
    for (const Point* k : keep) {
      if (k != previous) out.push_back(*k);
      previous = k;
    }
    p = end;
  }
}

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
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (finite(points[i - 1]) && finite(points[i]) && points[i].x < points[i - 1].x) return points;
  }
  std::vector<Point> out;
  out.reserve(std::min<std::size_t>(points.size(), 4096));
  const Point* data = points.data();
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n;) {
    if (!finite(data[i])) {
      out.push_back(data[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && finite(data[j])) ++j;
    reduce_run(data + i, data + j, out);
    i = j;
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
