/*
 * Builds a line's ReadoutChain from its draws. The draws are stable-sorted by time and give one
 * link each. The first draw gives one cut pair per qubit from its own populations. Each later draw
 * gives three per qubit, one per level the previous draw could leave it in, from evolve_from
 * between the two times. A cancel is checked once per draw.
 */
#include "platform/razud/sim/readout_chain.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "platform/razud/sim/finite_guard.hpp"

namespace platform::razud::sim {

ReadoutChain readout_chain(std::vector<ChainDraw> draws, const std::vector<ChainQubit>& qubits) {
  std::stable_sort(draws.begin(), draws.end(), [](const ChainDraw& a, const ChainDraw& b) { return a.time < b.time; });
  ReadoutChain chain;
  chain.qubits = qubits.size();
  const base::CancelToken cancel = base::current_cancel_token();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    cancel.throw_if_cancelled();
    const ChainDraw& d = draws[i];
    // The link's cut index is taken before its cuts are pushed, so it points at its own first
    // pair.
    chain.links.push_back({d.window, d.draw, chain.cuts.size()});
    if (i == 0) {
      for (const std::array<double, 3>* p : d.populations) chain.cuts.push_back({(*p)[0], (*p)[0] + (*p)[1]});
      continue;
    }
    const double from = draws[i - 1].time;
    const double at[1] = {d.time};
    for (const ChainQubit& q : qubits) {
      for (int level = 0; level < 3; ++level) {
        const auto pops = evolve_from(*q.model, *q.drive, from, level, at);
        check_finite_state(*q.name, *q.model, q.bias, pops, at);
        chain.cuts.push_back({pops[0][0], pops[0][0] + pops[0][1]});
      }
    }
  }
  return chain;
}

}  // namespace platform::razud::sim
