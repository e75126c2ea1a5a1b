#include "platform/razud/sim/held_samples.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace platform::razud::sim {

double held_samples(const waveforms::Wave& wave, double rate) {
  // The last finite breakpoint: where a term without an end stops playing.
  double last = -INFINITY;
  for (const double b : wave->bounds())
    if (std::isfinite(b)) last = std::max(last, b);
  if (!std::isfinite(last)) return 0;
  std::vector<std::pair<double, double>> spans;
  const auto add = [&](double start, double stop) {
    const double a = std::max(0.0, start), b = std::min(last, stop);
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
  double held = 0;
  for (std::size_t i = 0; i < spans.size();) {
    double start = spans[i].first, stop = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= stop; ++i) stop = std::max(stop, spans[i].second);
    held += std::round((stop - start) * rate);
  }
  return held;
}

}  // namespace platform::razud::sim
