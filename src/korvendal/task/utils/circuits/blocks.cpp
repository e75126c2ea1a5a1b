/*
 * Makes single Delay, Barrier and setBias statements, and the steps the builders share. These
 * steps are order-keeping deduplication of names, Measure statements with classical-bit indices
 * and optional with clauses, and collecting the neighbours of target qubits through
 * ElementQueries.
 */
#include "korvendal/task/utils/circuits/blocks.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace korvendal::circuits::blocks {

using base::Value;

Statement delay(const Value& t, const std::string& element) {
  return Statement{Instruction::of("Delay", t), Target(element)};
}

Statement barrier(Names names) { return Statement{Instruction::name("Barrier"), Target(std::move(names))}; }
Statement barrier(const NameList& names) { return Statement{Instruction::name("Barrier"), Target(names.to_names())}; }
// A shared name list lets many barriers of one circuit point at the same names.
Statement barrier(std::shared_ptr<const Names> names) {
  return Statement{Instruction::name("Barrier"), Target(std::move(names))};
}

Statement set_bias(const char* channel, const Value& bias, Target target) {
  return Statement{Instruction::of("setBias", Value(channel), bias), std::move(target)};
}

// Same as the three-argument form, with `edge` added as the instruction's fourth argument.
Statement set_bias(const char* channel, const Value& bias, const Value& edge, Target target) {
  return Statement{Instruction::of("setBias", Value(channel), bias, edge), std::move(target)};
}

Names distinct(const Names& names) {
  Names out;
  add_distinct(out, names);
  return out;
}

// Keeps the order of first appearance. A name already in `into`, or repeated within `names`, is
// skipped. Each check scans `into`, so the cost grows with the product of the two sizes.
void add_distinct(Names& into, const Names& names) {
  for (const auto& n : names)
    if (!contains(into, n)) into.push_back(n);
}

void add_distinct(Names& into, const NameList& names) {
  for (const auto& n : names)
    if (!contains(into, n)) into.push_back(n);
}

// When `index` is none, the result is the position as an int. A sequence yields items[position],
// or IndexError past its end. A mapping is looked up by the integer position, or KeyError when
// absent. Any other kind is a TypeError. For example, index [5, 7] gives 7 at position 1 and
// IndexError at position 2.
Value measure_index(const Value& index, std::size_t position, const std::string& qubit, std::string_view builder) {
  if (index.is_none()) return Value(static_cast<std::int64_t>(position));
  const std::string where = std::string(builder) + ": index has no entry for position " + std::to_string(position) +
                            " (qubit " + base::repr_text(qubit) + ")";
  if (index.is_sequence()) {
    if (position >= index.items().size()) throw base::IndexError(where);
    return index.items()[position];
  }
  if (index.is_dict()) {
    const auto* v = index.as_dict().find(Value(static_cast<std::int64_t>(position)));
    if (v == nullptr) throw base::KeyError(where);
    return *v;
  }
  throw base::TypeError(std::string(builder) + ": index must be a sequence or a mapping of classical bits, not " +
                        index.type_name());
}

void add_measures(Circuit& block, const Names& qubits, const Value& index, const Keywords& with_args,
                  std::string_view builder) {
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    const auto& q = qubits[i];
    Value k = measure_index(index, i, q, builder);
    // When the qubit has a with clause, the call form carries the index and the parsed clause, and
    // parse errors name the builder and the qubit.
    if (const auto* clause = with_args.find(q))
      block.add(Instruction::call("Measure", {std::move(k)},
                                  WithClause::from_value(*clause, std::string(builder) + ": the with clause of " +
                                                                      base::repr_text(q))),
                q);
    else
      block.add(Instruction::of("Measure", std::move(k)), q);
  }
}

// Index -1 marks a qubit that is used but not read.
void add_unread_measures(Circuit& block, const Names& used, const Names& read) {
  for (const auto& u : used)
    if (!contains(read, u)) block.add(Instruction::of("Measure", Value(-1)), u);
}

Neighbourhood select_neighbours(ElementQueries& q, const base::Context& ctx, const Names& targets,
                                const Value& distance, const Value& include_couplers, std::string_view builder) {
  Neighbourhood n;
  // Empty targets return an empty result before `distance` is checked.
  if (targets.empty()) return n;
  // A bool passes as an integer, so true means distance 1. A distance of 0 or less runs no query
  // and yields no neighbours.
  if (!distance.is_int() && !distance.is_bool())
    throw base::TypeError(std::string(builder) + ": distance must be an integer, not " + distance.type_name() + " " +
                          distance.repr());
  const std::int64_t d_max = distance.to_int();
  auto collect = [&](Names& into, const Value& type) {
    for (const auto& t : targets)
      for (std::int64_t d = 1; d <= d_max; ++d) {
        const auto found = q.query_neighbours(ctx, t, Value(d), type);
        add_distinct(into, names_of(*found, builder, "the neighbours of " + base::repr_text(t)));
      }
  };
  collect(n.qubits, Value("qubit"));
  // Targets are removed from the qubits only after collecting, and the order is kept. Couplers are
  // not filtered this way.
  std::erase_if(n.qubits, [&](const std::string& name) { return contains(targets, name); });
  // Couplers are queried only when include_couplers is truthy.
  if (include_couplers.truthy()) collect(n.couplers, Value("coupler"));
  return n;
}

}  // namespace korvendal::circuits::blocks
