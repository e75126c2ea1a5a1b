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

std::size_t first_at_or_above(const double* x, std::size_t from, std::size_t n, double bound, std::size_t guess) {
  guess = std::clamp(guess, from, n);
  std::size_t lo = from, hi = guess;  // the answer lies in [lo, hi]
  if (guess < n && x[guess] < bound) {
    // Above the guess: strides doubling upwards until one reaches the bound.
    lo = guess + 1;
    hi = n;
    for (std::size_t step = 1; lo + step - 1 < n; step *= 2) {
      const std::size_t probe = lo + step - 1;
      if (x[probe] >= bound) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    // At or below the guess: strides doubling downwards until one falls short.
    for (std::size_t step = 1; hi >= from + step; step *= 2) {
      const std::size_t probe = hi - step;
      if (x[probe] < bound) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  return static_cast<std::size_t>(std::lower_bound(x + lo, x + hi, bound) - x);
}

std::optional<std::vector<Point>> reduce_series(const double* x, const double* y, std::size_t n, bool turns,
                                                const Transform::Affine& px, bool checked,
                                                const DataRange::Block* blocks) {
  if (!(px.kx > 0) || !std::isfinite(px.kx) || !std::isfinite(px.x0) || n == 0) return std::nullopt;
  if (!std::isfinite(x[0]) || !std::isfinite(y[0])) return std::nullopt;
  constexpr std::size_t kBlock = DataRange::kBlock;
  // Corners by number: with turns, 2k is point k and 2k - 1 the turn before
  // it; without, k is point k.
  auto corner = [&](std::size_t c) -> Point {
    if (!turns) return px(x[c], y[c]);
    return c % 2 == 0 ? px(x[c / 2], y[c / 2]) : px(x[(c + 1) / 2], y[(c - 1) / 2]);
  };
  // The pixel column of an x, and where that column ends in data units.
  auto column_of = [&](double at) { return std::floor(px.x0 + px.kx * at); };
  auto bound_of = [&](double column) { return (column + 1 - px.x0) / px.kx; };
  // Past a level stretch from `first` (whole blocks at its value), a column
  // start near the stretch's end from which to go on, its column still
  // inside the stretch: each column between gives one point on the level
  // line, which drawn lies between the points kept around it (as the
  // column's at `first` and the one there; drop_level_runs removes it).
  // 0 for none.
  const std::size_t blocks_n = (n + kBlock - 1) / kBlock;
  auto past_level = [&](std::size_t first, std::size_t width) -> std::size_t {
    const double v = y[first];
    std::size_t b = first / kBlock;
    while (b < blocks_n && blocks[b].lo == v && blocks[b].hi == v) ++b;
    const std::size_t level_end = std::min(n, b * kBlock);  // y is v from `first` to here
    if (level_end <= first + 5 * width) return 0;
    // The column holding point r ends where the walk column by column would
    // end it when no column before the one r's x falls in could hold r
    // (r's x is past that column's start): then the walk's column holding r
    // is that one.
    const std::size_t r = level_end - 3 * width;
    const double column = column_of(x[r]);
    if (!(x[r] >= bound_of(column - 1))) return 0;
    const std::size_t start = first_at_or_above(x, r + 1, n, bound_of(column), r + width);
    if (start >= n) return 0;
    const std::size_t end = first_at_or_above(x, start + 1, n, bound_of(column_of(x[start])), start + width);
    return end <= level_end ? start : 0;
  };
  std::vector<Point> out;
  std::size_t i = 0;
  std::size_t width = 1;  // points in the column before: where the next is searched for
  while (i < n) {
    const std::size_t first = i;
    if (!checked && (!(x[i] >= x[first > 0 ? first - 1 : 0]) || !std::isfinite(x[i]) || !std::isfinite(y[i])))
      return std::nullopt;
    const double column = column_of(x[i]);
    const double bound = bound_of(column);
    std::size_t resume = 0;  // where the next column starts, when a level stretch is passed over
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
    // Each point in turn: a new lowest or highest is kept (the first of equals).
    auto take = [&](std::size_t k) {
      const double v = y[k];
      if (v < ylo) ylo = v, lo = turns ? 2 * k : k;
      if (v > yhi) yhi = v, hi = turns ? 2 * k : k;
    };
    if (checked) {
      if (blocks != nullptr) resume = past_level(first, width);
      const std::size_t end = first_at_or_above(x, i + 1, n, bound, i + width);
      width = end - first;
      // Where a later column ends is fetched while this one is read: the
      // reads there would miss.
      if (const std::size_t ahead = end + 2 * width; ahead < n) {
        __builtin_prefetch(x + ahead);
        __builtin_prefetch(y + ahead - 1);
      }
      std::size_t k = i + 1;
      if (blocks != nullptr) {
        // Block by block: the points of a block are read only where its
        // extremes pass the column's so far. In a whole block with a new
        // extreme, its first point at that extreme is the one a pass point
        // by point would keep; a part of a block is passed point by point.
        while (k < end) {
          const DataRange::Block& b = blocks[k / kBlock];
          const std::size_t stop = std::min(end, (k / kBlock + 1) * kBlock);
          if (b.lo < ylo || b.hi > yhi) {
            if (k % kBlock != 0 || stop - k != kBlock) {
              for (; k < stop; ++k) take(k);
              continue;
            }
            if (b.lo < ylo) {
              const std::size_t at = static_cast<std::size_t>(std::find(y + k, y + stop, b.lo) - y);
              ylo = y[at], lo = turns ? 2 * at : at;
            }
            if (b.hi > yhi) {
              const std::size_t at = static_cast<std::size_t>(std::find(y + k, y + stop, b.hi) - y);
              yhi = y[at], hi = turns ? 2 * at : at;
            }
          }
          k = stop;
        }
      }
      for (; k < end; ++k) take(k);
      i = end;
    } else {
      for (++i; i < n && x[i] < bound; ++i) {
        // Checked on the way (one pass over the data): x ascending, all finite.
        if (!(x[i] >= x[i - 1]) || !std::isfinite(y[i])) return std::nullopt;
        take(i);
      }
    }
    const std::size_t last = turns ? 2 * (i - 1) : i - 1;
    const std::size_t kept[4] = {first == 0 ? open : std::min(lo, hi), std::min(lo, hi), std::max(lo, hi),
                                 i == n ? last : std::max(lo, hi)};
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == 0 || kept[k] != kept[k - 1]) out.push_back(corner(kept[k]));
    }
    if (resume > i) i = resume;
  }
  return out;
}

void drop_level_runs(std::vector<Point>& points) {
  if (points.size() < 3) return;
  std::size_t kept = 0;  // the last point kept, at points[kept]
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const Point& a = points[kept];
    const Point& b = points[i];
    const Point& c = points[i + 1];
    const bool level = std::isfinite(b.y) && a.y == b.y && b.y == c.y;
    const bool between = (a.x <= b.x && b.x <= c.x) || (a.x >= b.x && b.x >= c.x);
    if (!(level && between)) points[++kept] = b;
  }
  points[++kept] = points.back();
  points.resize(kept + 1);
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
