/*
 * Finds peaks in three stages. `local_maxima` scans for a rise followed by a fall. `find_peaks`
 * then drops the peaks below the height. `thin_by_distance` keeps the highest peaks and removes
 * neighbours too close to them. Each stage passes on ascending sample indices, which the distance
 * stage relies on to end its scans early.
 */
#include "korvendal/analysis/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/errors.hpp"

namespace korvendal::analysis {

namespace {

std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> peaks;
  const std::size_t n = x.size();
  if (n < 3) return peaks;
  std::size_t i = 1;
  const std::size_t last = n - 1;
  while (i < last) {
    if (x[i - 1] < x[i]) {
      std::size_t ahead = i + 1;
      while (ahead < last && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        // A flat top gives its middle: [0,2,2,2,1] gives i=1, ahead=4 and peak 2; [0,2,2,1] gives
        // ahead=3 and peak 1, the left middle.
        peaks.push_back((i + ahead - 1) / 2);
        i = ahead;
      }
    }
    ++i;
  }
  return peaks;
}

std::vector<std::size_t> thin_by_distance(const std::vector<std::size_t>& peaks,
                                          std::span<const double> x, double distance) {
  const std::size_t n = peaks.size();
  // Rounded up, so distance 2.5 keeps peaks only 3 or more samples apart.
  const auto d = static_cast<std::size_t>(std::ceil(distance));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Highest first; among equal heights the later sample first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return x[peaks[a]] < x[peaks[b]]; });
  std::vector<bool> keep(n, true);
  // Walks from the highest peak down, and a removed peak removes no others. Each scan stops at the
  // first peak d or more samples away. With peaks 10, 40, 70 of heights 3, 5, 4 and d=50, peak 40
  // removes both others.
  for (std::size_t r = n; r-- > 0;) {
    const std::size_t j = order[r];
    if (!keep[j]) continue;
    for (std::size_t k = j; k-- > 0 && peaks[j] - peaks[k] < d;) keep[k] = false;
    for (std::size_t k = j + 1; k < n && peaks[k] - peaks[j] < d; ++k) keep[k] = false;
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) kept.push_back(peaks[i]);
  }
  return kept;
}

}  // namespace

std::vector<std::size_t> find_peaks(std::span<const double> x, const PeakOptions& options) {
  // Written as a negation so that a NaN distance is refused too.
  if (options.distance && !(*options.distance >= 1)) {
    throw base::ValueError("`distance` must be greater or equal to 1");
  }
  std::vector<std::size_t> peaks = local_maxima(x);
  if (options.height) {
    const double h = *options.height;
    std::erase_if(peaks, [&](std::size_t i) { return !(x[i] >= h); });
  }
  if (options.distance) peaks = thin_by_distance(peaks, x, *options.distance);
  return peaks;
}

}  // namespace korvendal::analysis
