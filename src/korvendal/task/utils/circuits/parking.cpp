// Neighbour parking: move_neighbours_away, move_neighbours_away_isobias,
// move_neighbours_back.
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;

namespace {

// Emits one set-bias statement per neighbour, couplers first and then qubits. Couplers are set on
// "coupler.Z" and targeted at their qubit pair through coupler_target; qubits are set on "Z" at
// themselves. bias supplies the value for each element name.
template <class Bias>
void park(Circuit& block, const base::Context& ctx, const b::Neighbourhood& near, Bias&& bias, const char* builder) {
  for (const auto& c : near.couplers) {
    Value v = bias(c);
    b::add_set_bias(block, "coupler.Z", v, coupler_target(ctx, c, builder));
  }
  for (const auto& q : near.qubits) b::add_set_bias(block, "Z", bias(q), q);
}

}  // namespace

// Barrier over all qubits, neighbours to iso bias, barrier, delay on the first target qubit,
// barrier. An empty qubits list throws IndexError because qubits.front() is needed for the delay.
Circuit move_neighbours_away(const base::Context& ctx, const Names& qubits, const ParkingOptions& options,
                             const Value& delay) {
  constexpr const char* kName = "move_neighbours_away";
  if (qubits.empty()) throw base::IndexError(std::string(kName) + ": no target qubit given");
  const auto near = b::select_neighbours(queries(), ctx, qubits, options.distance, options.incluce_coupler, kName);
  const Names all = names_of(*query_all_qubits(ctx), kName, "\"measure.all_qubits\"");

  Circuit block;
  block.add(b::barrier(all));
  park(block, ctx, near, [&](const std::string& e) { return query_iso_bias(ctx, e); }, kName);
  block.add(b::barrier(all));
  b::add_delay(block, delay, qubits.front());
  block.add(b::barrier(all));
  return block;
}

Circuit move_neighbours_away_isobias(const base::Context& ctx, const Names& qubits, const ParkingOptions& options,
                                     const Value& isobias) {
  constexpr const char* kName = "move_neighbours_away_isobias";
  const auto near = b::select_neighbours(queries(), ctx, qubits, options.distance, options.incluce_coupler, kName);
  const Names all = names_of(*query_all_qubits(ctx), kName, "\"measure.all_qubits\"");

  Circuit block;
  block.add(b::barrier(all));
  park(block, ctx, near,
       [&](const std::string& e) { return isobias.is_none() ? query_iso_bias(ctx, e) : isobias; }, kName);
  // A fixed 5e-06 delay is placed on every qubit of the chip.
  for (const auto& q : all) b::add_delay(block, Value(5e-06), q);
  block.add(b::barrier(all));
  return block;
}

// Mirrors the parking builders in the opposite order: wait first, then return neighbours to their
// idle bias, with no barrier after the bias statements.
Circuit move_neighbours_back(const base::Context& ctx, const Names& qubits, const ParkingOptions& options) {
  constexpr const char* kName = "move_neighbours_back";
  const auto near = b::select_neighbours(queries(), ctx, qubits, options.distance, options.incluce_coupler, kName);
  const Names all = names_of(*query_all_qubits(ctx), kName, "\"measure.all_qubits\"");

  Circuit block;
  block.add(b::barrier(all));
  for (const auto& q : all) b::add_delay(block, Value(5e-06), q);
  block.add(b::barrier(all));
  // A missing idle bias gives the real 0.0 (query_idle_bias).
  park(block, ctx, near, [&](const std::string& e) { return query_idle_bias(ctx, e); }, kName);
  return block;
}

}  // namespace korvendal::circuits::dovu
