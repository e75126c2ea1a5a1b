// Bias clearing, rest bias and isolated start-up: clear_bias, set_rest_bias,
// init_bias_iso.
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "base/numeric.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;

// A buffer delay held between barriers, then, as asked, a zero bias on every coupler and on every
// qubit, and a closing barrier. The trailing keywords are ignored.
Circuit clear_bias(const base::Context& ctx, const Value& buffer, const Value& couplers, const Value& qubits,
                   const Keywords&) {
  constexpr const char* kName = "clear_bias";
  const Names all = names_of(*query_all_qubits(ctx), kName, "\"measure.all_qubits\"");
  // front() below needs at least one qubit, so an empty list raises IndexError rather than reading
  // past the end.
  if (all.empty()) throw base::IndexError(std::string(kName) + ": the chip has no qubit (\"measure.all_qubits\" is empty)");

  Circuit block;
  block.add(b::barrier(all));
  // The delay is placed on the first qubit alone, with barriers over all qubits on both sides of
  // it.
  b::add_delay(block, buffer, all.front());
  block.add(b::barrier(all));
  // couplers and qubits are values tested by truthiness, so 0, false or an empty value skips that
  // reset.
  if (couplers.truthy()) {
    for (const auto& c : names_of(*query_all_couplers(ctx), kName, "\"measure.all_couplers\""))
      b::add_set_bias(block, "coupler.Z", Value(0), coupler_target(ctx, c, kName));
  }
  if (qubits.truthy())
    for (const auto& q : all) b::add_set_bias(block, "Z", Value(0), q);
  block.add(b::barrier(all));
  return block;
}

// After a delayafterread on every qubit between two barriers, every coupler and then every qubit
// is ramped to its rest bias with the edge time from measure.edge. The second argument is ignored.
Circuit set_rest_bias(const base::Context& ctx, const Value&, const Keywords& kw) {
  constexpr const char* kName = "set_rest_bias";
  const Names all = names_of(ctx.query("measure.all_qubits"), kName, "\"measure.all_qubits\"");
  const Names couplers = names_of(ctx.query("measure.all_couplers"), kName, "\"measure.all_couplers\"");
  const Value after_read = measure_time(ctx.query("measure.delayafterread"), kName, "measure.delayafterread");
  const Value edge = measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  Circuit block;
  block.reserve(2 + 2 * all.size() + couplers.size());
  block.add(b::barrier(all));
  for (const auto& q : all) b::add_delay(block, after_read, q);
  block.add(b::barrier(all));
  for (const auto& c : couplers) {
    // An entry for the element in kw takes the place of its queried rest bias; couplers are looked
    // up by their own names.
    Value bias = b::override_or(kw, c, [&] { return query_rest_bias(ctx, c); });
    b::add_set_bias(block, "coupler.Z", bias, edge, coupler_target(ctx, c, kName));
  }
  for (const auto& q : all) {
    Value bias = b::override_or(kw, q, [&] { return query_rest_bias(ctx, q); });
    b::add_set_bias(block, "Z", bias, edge, q);
  }
  return block;
}

// Sets every coupler and then every qubit to a bias. When to_isobias is truthy, the neighbours
// that select_neighbours picks for the given qubits (within options.distance, couplers too if
// asked) get their isolation bias and all others their idle bias. An entry in kw overrides either
// choice. Every qubit then waits options.buffer.
Circuit init_bias_iso(const base::Context& ctx, const Names& qubits, const IsoOptions& options, const Keywords& kw) {
  constexpr const char* kName = "init_bias_iso";
  const auto near =
      b::select_neighbours(queries(), ctx, qubits, options.distance, options.incluce_coupler, kName);
  // A falsy to_isobias puts every element at its idle bias, whatever the neighbour selection
  // found.
  const bool to_iso = options.to_isobias.truthy();
  auto pick = [&](const std::string& element, const Names& selected) {
    return b::override_or(kw, element, [&] {
      return to_iso && contains(selected, element) ? query_iso_bias(ctx, element) : query_idle_bias(ctx, element);
    });
  };

  const Names all = names_of(*query_all_qubits(ctx), kName, "\"measure.all_qubits\"");
  const Names couplers = names_of(*query_all_couplers(ctx), kName, "\"measure.all_couplers\"");
  Circuit block;
  block.reserve(couplers.size() + 2 * all.size());
  for (const auto& c : couplers) {
    Value bias = pick(c, near.couplers);
    b::add_set_bias(block, "coupler.Z", bias, coupler_target(ctx, c, kName));
  }
  for (const auto& q : all) b::add_set_bias(block, "Z", pick(q, near.qubits), q);
  if (!all.empty()) {
    // require_number rejects a non-number buffer, and adding it to 0.0 makes the result a real
    // number, so a buffer of 5 gives a delay of 5.0. With no qubits the buffer is never checked.
    const Value wait = base::numeric::add(Value(0.0), base::numeric::require_number(options.buffer, kName, "buffer"));
    for (const auto& q : all) b::add_delay(block, wait, q);
  }
  return block;
}

}  // namespace korvendal::circuits::dovu
