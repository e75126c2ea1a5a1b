/*
 * Counts the samples a channel holds to play a waveform. played_stretches collects each term's
 * playing stretch, clips it to [from, to], sorts the stretches and merges those that meet.
 * held_samples uses those stretches from 0 up to the last finite breakpoint, so an endless term is
 * cut there.
 */
#include "platform/razud/sim/held_samples.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace platform::razud::sim {

std::vector<std::pair<double, double>> played_stretches(const waveforms::Wave& wave, double from, double to,
                                                        double ulps) {
  std::vector<std::pair<double, double>> spans;
  const auto add = [&](double start, double stop) {
    const double a = std::max(from, start), b = std::min(to, stop);
    // Clipping can leave a stretch empty or reversed; it is dropped.
    if (b > a) spans.emplace_back(a, b);
  };
  if (wave->is_stack()) {
    for (const waveforms::StackEntry& e : wave->wlist())
      if (!e.bounds.empty()) add(e.bounds.front(), e.bounds.back());
  } else {
    const waveforms::Support s = wave->support();
    if (!s.empty()) add(s.start, s.stop);
  }
  std::sort(spans.begin(), spans.end());
  // The end of a stretch, with the rounding allowed where pieces meet.
  const auto reach = [&](double stop) {
    if (!(ulps > 0) || !std::isfinite(stop)) return stop;
    // Widens stop by ulps units of its own rounding, so pieces placed end to end by differently
    // rounded sums still meet.
    return stop + ulps * (std::nextafter(std::abs(stop), INFINITY) - std::abs(stop));
  };
  std::vector<std::pair<double, double>> merged;
  for (std::size_t i = 0; i < spans.size();) {
    double start = spans[i].first, stop = spans[i].second;
    // Sorting by start lets one forward pass absorb every overlapping or touching stretch.
    for (++i; i < spans.size() && spans[i].first <= reach(stop); ++i) stop = std::max(stop, spans[i].second);
    merged.emplace_back(start, stop);
  }
  return merged;
}

double held_samples(const waveforms::Wave& wave, double rate) {
  // The last finite breakpoint: where a term without an end stops playing.
  double last = -INFINITY;
  for (const double b : wave->bounds())
    if (std::isfinite(b)) last = std::max(last, b);
  if (!std::isfinite(last)) return 0;
  double held = 0;
  // Each merged stretch is rounded on its own: 1.5 ns at 1e9 samples/s rounds to 2.
  for (const auto& [start, stop] : played_stretches(wave, 0.0, last)) held += std::round((stop - start) * rate);
  return held;
}

}  // namespace platform::razud::sim
