#include "platform/plot/artists.hpp"

#include <cmath>
#include <numbers>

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
