// A shot's readouts of one line, one after another: a readout leaves its
// qubits in the levels it found, and a later readout of the shot finds
// what those levels became under the drives played between and the
// qubits' relaxation (T1 down the ladder, T2), not a fresh draw from the
// populations of an unread qubit. The line's record depends on every qubit
// of the line, so each draw takes (and leaves) the level of every one.
//
// The levels found are the qubits' own: the digitiser's noise that turns
// one into a wrong reading does not change the level it leaves.
//
// Made once per point: for each draw after the first, and each level that
// the draw before left a qubit in, the qubit's populations at the draw
// (evolve_from), as the cuts that a uniform draw compares with. A shot
// then costs one uniform draw per qubit and readout, as a first readout
// does.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/razud/sim/chip_model.hpp"
#include "platform/razud/sim/dynamics.hpp"
#include "platform/razud/sim/rng.hpp"

namespace platform::razud::sim {

struct ReadoutChain {
  // One draw of a shot: the window and draw it fills, its first cut.
  struct Link {
    std::size_t window = 0, draw = 0;
    std::size_t cuts = 0;
  };
  std::vector<Link> links;  // in time order
  // A qubit's level is 0 below cut[0], 1 below cut[1], else 2. The first
  // link's: one per qubit (its populations in the shot); each later link's:
  // three per qubit, by the level the link before left it in.
  std::vector<std::array<double, 2>> cuts;
  std::size_t qubits = 0;
};

// One draw of a shot, for readout_chain.
struct ChainDraw {
  std::size_t window = 0, draw = 0;
  double time = 0;                                      // seconds into the shot
  std::vector<const std::array<double, 3>*> populations;  // per qubit of the line, at `time`
};

// One qubit of the line, for readout_chain.
struct ChainQubit {
  const std::string* name = nullptr;
  const QubitModel* model = nullptr;
  const Drive* drive = nullptr;
  double bias = 0;  // what it holds during the record (for a state that is not finite)
};

// The chain of `draws` (at least two; ordered by time here, ties kept in
// their order) of a line whose qubits are `qubits`. RuntimeError where a
// qubit's state is not finite (finite_guard.hpp); base::CancelledError on a
// cancel.
ReadoutChain readout_chain(std::vector<ChainDraw> draws, const std::vector<ChainQubit>& qubits);

// Draws a shot's levels along `chain` into state[window][draw] (each the
// joint level, qubit 0 the lowest base-3 digit), with `levels` as room for
// one per qubit.
template <class States>
inline void draw_chain(const ReadoutChain& chain, Rng& rng, std::vector<int>& levels, States&& state) {
  const std::size_t qubits = chain.qubits;
  for (std::size_t i = 0; i < chain.links.size(); ++i) {
    const ReadoutChain::Link& link = chain.links[i];
    std::size_t index = 0, scale = 1;
    for (std::size_t q = 0; q < qubits; ++q) {
      const std::array<double, 2>& cut =
          chain.cuts[i == 0 ? link.cuts + q : link.cuts + 3 * q + static_cast<std::size_t>(levels[q])];
      const double u = rng.uniform();
      // (Without a branch, as the shots' first draws: see run_commands.)
      std::size_t below = static_cast<std::size_t>(u < cut[0]) + static_cast<std::size_t>(u < cut[1]);
      asm("" : "+r"(below));
      const int level = 2 - static_cast<int>(below);
      levels[q] = level;
      index += static_cast<std::size_t>(level) * scale;
      scale *= 3;
    }
    state(link.window, link.draw) = index;
  }
}

}  // namespace platform::razud::sim
