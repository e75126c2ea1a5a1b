/*
 * Works out what artists need when drawn: cell and marker colours, a staircase's corners, a
 * patch's outline and histogram bins. Most of it builds DataRange. A Builder takes a trace in runs
 * and folds each run's x and y extremes, and its per-block y extremes, in as the run arrives.
 * finish then checks that the runs cover every point once and decides whether the trace counts as
 * ascending.
 */
#include "platform/plot/artists.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "platform/plot/range_detail.hpp"


namespace platform::plot {

std::optional<Rgba> Image::color_at(std::size_t r, std::size_t c) const {
  const auto f = Norm{vmin, vmax}.fraction(data.at(r, c));
  if (!f) return std::nullopt;
  return Colormap::named(cmap).at(*f);
}

std::size_t Step::corner_count() const {
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return 0;
  // Pre and Post add one corner before each point after the first, and Mid adds two: 3 points give
  // 5 corners, or 7 for Mid.
  return where == StepWhere::Mid ? 3 * n - 2 : 2 * n - 1;
}

Point Step::corner(std::size_t j) const {
  if (j == 0) return {x[0], y[0]};
  const std::size_t per = where == StepWhere::Mid ? 3 : 2;
  // Corner j past the first belongs to point i, and r is its place in that point's group. For Mid
  // with j = 5, i = 2 and r = 1, which is the midpoint of x1 and x2 at y2.
  const std::size_t i = (j - 1) / per + 1, r = (j - 1) % per;
  if (r + 1 == per) return {x[i], y[i]};  // the point itself
  switch (where) {
    // Pre rises at the old x and then runs across; Post runs across at the old y and then rises.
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
  // A plain fill keeps its own alpha scaled by the scatter's, while a mapped one takes the
  // scatter's alpha outright.
  if (const auto* plain = std::get_if<Rgba>(&fill)) return plain->with_alpha(plain->a * alpha);
  const auto& mapped = std::get<Mapped>(fill);
  const auto f = Norm{mapped.vmin, mapped.vmax}.fraction(mapped.values[i]);
  if (!f) return std::nullopt;
  return Colormap::named(mapped.cmap).at(*f).with_alpha(alpha);
}

namespace {

using detail::Extremes;

// Widens [lo, hi] to the finite ones of n values, one by one.
void widen_to_finite(const double* v, std::size_t n, double& lo, double& hi) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
}

}  // namespace

DataRange::Builder::Builder(std::size_t points) {
  r_.points = points;
  // One block per kBlock points, the last possibly partial: 70 points give 3 blocks.
  r_.blocks.resize((points + kBlock - 1) / kBlock);
}

void DataRange::Builder::check_run(std::size_t at, std::size_t n) const {
  // Compares n with points - at so that at + n is never formed: points 100, at 90, n 20 throws.
  if (at > r_.points || n > r_.points - at) {
    throw base::ValueError("DataRange::Builder: points " + std::to_string(at) + " to " + std::to_string(at + n) +
                           " lie beyond the trace's " + std::to_string(r_.points));
  }
}

void DataRange::Builder::take_x(std::size_t at, const double* x, std::size_t n, bool down) {
  // First and last x are kept so that finish can check that runs meet in ascending order.
  runs_.push_back(Run{at, n, x[0], x[n - 1]});
  // Whether x steps down within the run; the range of an ascending run is
  // its ends.
  down_ |= down;
  if (!down && std::isfinite(x[0]) && std::isfinite(x[n - 1])) {
    r_.xlo = std::min(r_.xlo, x[0]);
    r_.xhi = std::max(r_.xhi, x[n - 1]);
  } else {
    widen_to_finite(x, n, r_.xlo, r_.xhi);
  }
}

void DataRange::Builder::take_y(const double* y, std::size_t n, double lo, double hi, bool nan) {
  if (!nan && std::isfinite(lo) && std::isfinite(hi)) {
    r_.ylo = std::min(r_.ylo, lo);
    r_.yhi = std::max(r_.yhi, hi);
  } else {
    // A NaN or infinite extreme means the run's y is read again for its finite values, and the
    // trace can no longer be ascending.
    y_finite_ = false;
    widen_to_finite(y, n, r_.ylo, r_.yhi);
  }
}

void DataRange::Builder::add(std::size_t at, const double* x, const double* y, std::size_t n) {
  if (n == 0) return;
  check_run(at, n);
  const detail::RangeKernels& kernels = detail::range_kernels();
  take_x(at, x, n, kernels.steps_down(x, n));
  // y: a part of a block before the first whole one, the whole blocks, and
  // a part of a block after them.
  auto take = [&](std::size_t i, std::size_t m, const Extremes& e) { take_y(y + i, m, e.lo, e.hi, e.nan); };
  auto part = [&](std::size_t i, std::size_t m) {
    const Extremes e = kernels.extremes(y + i, m);
    take(i, m, e);
    // min and max merge a block shared by two runs.
    Block& b = r_.blocks[(at + i) / kBlock];
    b.lo = std::min(b.lo, e.lo);
    b.hi = std::max(b.hi, e.hi);
  };
  // Counts the points up to the next block boundary. With at 40 and n 100 this gives 24 (points 40
  // to 63), then 2 whole blocks (64 to 127), then 12 more. An aligned at gives 0.
  std::size_t i = std::min(n, (kBlock - at % kBlock) % kBlock);
  if (i > 0) part(0, i);
  if (const std::size_t whole = (n - i) / kBlock; whole > 0) {
    take(i, whole * kBlock, kernels.block_extremes(y + i, whole, &r_.blocks[(at + i) / kBlock]));
    i += whole * kBlock;
  }
  if (i < n) part(i, n - i);
}

void DataRange::Builder::add_moved_up(std::size_t at, double* x, double* y, std::size_t n, double x_shift,
                                      double x_unit, double y_lift) {
  if (n == 0) return;
  check_run(at, n);
  // Point 0 would read x[-1].
  if (at == 0) throw base::ValueError("DataRange::Builder: point 0 has no point below it to be made from");
  // The whole blocks in one pass; the parts of blocks above and below them
  // moved first and added as any run.
  auto plain = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    // Works top down, so each point reads its lower neighbour before that neighbour is moved.
    for (std::size_t k = to; k-- > from;) {
      x[k] = (x[k - 1] - x_shift) / x_unit;
      y[k] = y_lift + y[k - 1];
    }
    add(from, x + from, y + from, to - from);
  };
  const std::size_t end = at + n;
  // first is at rounded up to a block boundary and last is end rounded down: at 10 with n 100
  // gives 32 and 96.
  const std::size_t first = (at + kBlock - 1) / kBlock * kBlock, last = end / kBlock * kBlock;
  if (first >= last) {
    // No whole block lies in the run, as with at 10 and n 20.
    plain(at, end);
    return;
  }
  // The upper part goes first and the lower part last. Each region reads the point just below it,
  // which belongs to the region under it and must still hold its old value.
  plain(last, end);
  bool down = false;
  const Extremes e = detail::range_kernels().move_up_blocks(x + first, y + first, (last - first) / kBlock, x_shift,
                                                              x_unit, y_lift, &r_.blocks[first / kBlock], down);
  take_x(first, x + first, last - first, down);
  take_y(y + first, last - first, e.lo, e.hi, e.nan);
  plain(at, first);
}

DataRange DataRange::Builder::finish() && {
  // Runs may be added in any order; sorted by start, each must begin where the previous one ended.
  std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.at < b.at; });
  std::size_t next = 0;
  bool ascending = !down_ && y_finite_ && r_.points > 0;
  for (std::size_t k = 0; k < runs_.size(); ++k) {
    const Run& run = runs_[k];
    // Runs [0, 10) and [5, 15) report point 5 given twice; runs [0, 10) and [12, 20) report point
    // 10 not given.
    if (run.at != next) {
      throw base::ValueError("DataRange::Builder: point " + std::to_string(std::min(run.at, next)) +
                             (run.at < next ? " was given twice" : " was not given"));
    }
    next = run.at + run.n;
    // Across the runs' meeting points as within them.
    if (k > 0) ascending = ascending && run.first_x >= runs_[k - 1].last_x;
  }
  if (next != r_.points) throw base::ValueError("DataRange::Builder: point " + std::to_string(next) + " was not given");
  r_.ascending = ascending && !runs_.empty() && std::isfinite(runs_.front().first_x) && std::isfinite(runs_.back().last_x);
  if (!r_.ascending) r_.blocks = {};
  return std::move(r_);
}

DataRange DataRange::of(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  Builder b(n);
  b.add(0, x.data(), y.data(), n);
  DataRange r = std::move(b).finish();
  if (x.size() != y.size()) {
    // Values without a partner count for the range, but the trace is not
    // one to reduce from its arrays.
    widen_to_finite(x.data() + n, x.size() - n, r.xlo, r.xhi);
    widen_to_finite(y.data() + n, y.size() - n, r.ylo, r.yhi);
    r.ascending = false;
    r.blocks = {};
  }
  return r;
}

double zorder_of(const Artist& a) {
  return std::visit(
      [](const auto& x) {
        // Only Scatter and LineCollection have a zorder member; every other artist gives 0.
        if constexpr (requires { x.zorder; }) return x.zorder;
        return 0.0;
      },
      a);
}

Polyline Patch::outline() const {
  if (shape == PatchShape::Polygon) {
    Polyline out = points;
    // Closed by repeating the first corner unless it already ends there; an empty polygon stays
    // empty.
    if (!out.empty() && !(out.front() == out.back())) out.push_back(out.front());
    return out;
  }
  constexpr int kSides = 96;
  Polyline out;
  out.reserve(kSides + 1);
  const Point c = points.empty() ? Point{} : points.front();
  for (int i = 0; i <= kSides; ++i) {
    // i % kSides makes the last angle exactly 0, so the closing point equals the first bit for
    // bit.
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
  // The last edge is set to hi exactly, so rounding in the formula cannot leave hi outside the
  // bins.
  out.edges[n] = hi;
  out.counts.assign(n, 0);
  for (double v : values) {
    if (!(v >= lo && v <= hi)) continue;  // outside, or NaN
    // hi itself goes to the last bin, which is closed. With lo 0, hi 10 and 5 bins, 4 maps to bin
    // 2, [4, 6), and 10 maps to bin 4.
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
