/*
 * Gathers a waveform's breakpoints that fall within [from, to] into a caller's vector, unsorted,
 * so that several waves can be gathered before one pass that sorts them and drops repeats.
 */
#include "platform/razud/sim/breakpoints.hpp"

#include <algorithm>

namespace platform::razud::sim {

void add_breakpoints(const waveforms::Wave& wave, double from, double to, std::vector<double>& out) {
  const auto keep = [&](const std::vector<double>& bounds) {
    for (const double b : bounds) {
      if (b >= from && b <= to) out.push_back(b);
    }
  };
  if (wave->is_stack()) {
    for (const waveforms::StackEntry& e : wave->wlist()) {
      // A stack term is skipped when its bounds are empty or lie wholly outside [from, to].
      if (e.bounds.empty() || e.bounds.back() < from || e.bounds.front() > to) continue;
      keep(e.bounds);
      keep(e.wave()->bounds());
    }
  } else {
    keep(wave->bounds());
    keep(waveforms::Wave(wave->node())->bounds());
  }
}

void sort_breakpoints(std::vector<double>& out) {
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent repeats, which is why the sort comes first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace platform::razud::sim
