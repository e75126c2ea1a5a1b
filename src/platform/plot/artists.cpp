#include "platform/plot/artists.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::plot {

std::optional<Rgba> Image::color_at(std::size_t r, std::size_t c) const {
  const auto f = Norm{vmin, vmax}.fraction(data.at(r, c));
  if (!f) return std::nullopt;
  return Colormap::named(cmap).at(*f);
}

std::size_t Step::corner_count() const {
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return 0;
  return where == StepWhere::Mid ? 3 * n - 2 : 2 * n - 1;
}

Point Step::corner(std::size_t j) const {
  if (j == 0) return {x[0], y[0]};
  const std::size_t per = where == StepWhere::Mid ? 3 : 2;
  const std::size_t i = (j - 1) / per + 1, r = (j - 1) % per;
  if (r + 1 == per) return {x[i], y[i]};  // the point itself
  switch (where) {
    case StepWhere::Pre:
      return {x[i - 1], y[i]};
    case StepWhere::Post:
      return {x[i], y[i - 1]};
    case StepWhere::Mid:
      break;
  }
  const double mid = (x[i - 1] + x[i]) / 2;
  return {mid, r == 0 ? y[i - 1] : y[i]};
}

Polyline Step::corners() const {
  Polyline out(corner_count());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = corner(j);
  return out;
}

std::optional<Rgba> Scatter::fill_at(std::size_t i) const {
  if (const auto* plain = std::get_if<Rgba>(&fill)) return plain->with_alpha(plain->a * alpha);
  const auto& mapped = std::get<Mapped>(fill);
  const auto f = Norm{mapped.vmin, mapped.vmax}.fraction(mapped.values[i]);
  if (!f) return std::nullopt;
  return Colormap::named(mapped.cmap).at(*f).with_alpha(alpha);
}

namespace {

// The finite values' extremes in one pass, with whether the values ascend
// and whether any is NaN. The comparisons pass NaN over; an infinite extreme
// sends the values through the careful loop after all.
struct Scan {
  double lo = INFINITY, hi = -INFINITY;
  bool ascending = true, nan = false, infinite = false;
};

Scan scan(const std::vector<double>& values, bool order) {
  const std::size_t n = values.size();
  const double* v = values.data();
  Scan out;
  std::size_t i = 0;
  bool nan = false, down = false;
#if defined(__SSE2__)
  // Two values at a time: min and max pass NaN over (they keep the running
  // extreme when the new value is unordered), NaN is found as unordered with
  // itself, a step down as "not at or above" the value before.
  __m128d lo = _mm_set1_pd(INFINITY), hi = _mm_set1_pd(-INFINITY), nans = _mm_setzero_pd(), downs = _mm_setzero_pd();
  if (n >= 3) {
    for (i = 1; i + 2 <= n; i += 2) {
      const __m128d a = _mm_loadu_pd(v + i), before = _mm_loadu_pd(v + i - 1);
      lo = _mm_min_pd(a, lo);
      hi = _mm_max_pd(a, hi);
      nans = _mm_or_pd(nans, _mm_cmpunord_pd(a, a));
      downs = _mm_or_pd(downs, _mm_cmpnge_pd(a, before));
    }
    double l[2], h[2];
    _mm_storeu_pd(l, lo);
    _mm_storeu_pd(h, hi);
    out.lo = std::min(l[0], l[1]);
    out.hi = std::max(h[0], h[1]);
    nan = _mm_movemask_pd(nans) != 0;
    down = _mm_movemask_pd(downs) != 0;
    // The first value, and the last when an odd one is left.
    for (std::size_t k : {std::size_t{0}, i}) {
      if (k >= n) continue;
      out.lo = v[k] < out.lo ? v[k] : out.lo;
      out.hi = v[k] > out.hi ? v[k] : out.hi;
      nan |= v[k] != v[k];
      if (k > 0) down |= !(v[k] >= v[k - 1]);
    }
    i = n;
  }
#endif
  for (; i < n; ++i) {
    out.lo = v[i] < out.lo ? v[i] : out.lo;
    out.hi = v[i] > out.hi ? v[i] : out.hi;
    nan |= v[i] != v[i];
    if (i > 0) down |= !(v[i] >= v[i - 1]);
  }
  out.ascending = order && !down;
  out.nan = nan;
  if ((std::isinf(out.lo) && out.lo < 0) || (std::isinf(out.hi) && out.hi > 0)) {
    out.infinite = true;
    out.lo = INFINITY, out.hi = -INFINITY;
    for (double x : values) {
      if (!std::isfinite(x)) continue;
      out.lo = std::min(out.lo, x);
      out.hi = std::max(out.hi, x);
    }
  }
  return out;
}

}  // namespace

DataRange DataRange::of(const std::vector<double>& x, const std::vector<double>& y) {
  const Scan sx = scan(x, true), sy = scan(y, false);
  DataRange r{sx.lo, sx.hi, sy.lo, sy.hi, false};
  r.ascending = !x.empty() && x.size() == y.size() && sx.ascending && !sx.nan && !sx.infinite && !sy.nan &&
                !sy.infinite;
  return r;
}

double zorder_of(const Artist& a) {
  return std::visit(
      [](const auto& x) {
        if constexpr (requires { x.zorder; }) return x.zorder;
        return 0.0;
      },
      a);
}

Polyline Patch::outline() const {
  if (shape == PatchShape::Polygon) {
    Polyline out = points;
    if (!out.empty() && !(out.front() == out.back())) out.push_back(out.front());
    return out;
  }
  constexpr int kSides = 96;
  Polyline out;
  out.reserve(kSides + 1);
  const Point c = points.empty() ? Point{} : points.front();
  for (int i = 0; i <= kSides; ++i) {
    const double t = 2 * std::numbers::pi * (i % kSides) / kSides;
    out.push_back({c.x + radius * std::cos(t), c.y + radius * std::sin(t)});
  }
  return out;
}

Binned bin_values(const std::vector<double>& values, int bins, double lo, double hi) {
  Binned out;
  const auto n = static_cast<std::size_t>(bins);
  out.edges.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) out.edges[i] = lo + (hi - lo) * static_cast<double>(i) / bins;
  out.edges[n] = hi;
  out.counts.assign(n, 0);
  for (double v : values) {
    if (!(v >= lo && v <= hi)) continue;  // outside, or NaN
    std::size_t k = v == hi ? n - 1 : static_cast<std::size_t>((v - lo) / (hi - lo) * bins);
    if (k >= n) k = n - 1;
    // Settle rounding against the edges themselves: bin k holds [edge k, edge k+1).
    while (k > 0 && v < out.edges[k]) --k;
    while (k + 1 < n && v >= out.edges[k + 1]) ++k;
    ++out.counts[k];
  }
  return out;
}

}  // namespace platform::plot
