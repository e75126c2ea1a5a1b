/*
 * Rewrites the target of each (instruction, target) statement through a dict, keeping statement
 * order and instructions unchanged. A single target is looked up whole; a sequence target is
 * looked up item by item. Any target missing from the dict raises KeyError naming the statement's
 * index.
 */
#include "platform/qlisp/utils.hpp"

#include <string>

#include "base/errors.hpp"

namespace platform::qlisp {

using base::Value;

namespace {

// Returns a reference to the dict's stored value. The index `i` is used only in the error message.
const Value& mapped(const base::Dict& mapping, const Value& old, std::size_t i) {
  const Value* v = mapping.find(old);
  if (v == nullptr)
    throw base::KeyError("mapping_qubits: statement " + std::to_string(i) + " targets " + old.repr() +
                         ", which the mapping does not hold");
  return *v;
}

}  // namespace

Value mapping_qubits(const Value& seq, const Value& mapping) {
  if (!seq.is_sequence()) throw base::TypeError("mapping_qubits: a statement list must be a list, not " + seq.type_name());
  if (!mapping.is_dict()) throw base::TypeError("mapping_qubits: the mapping must be a dict, not " + mapping.type_name());
  const base::Dict& map = mapping.as_dict();
  base::List out;
  out.reserve(seq.items().size());
  for (std::size_t i = 0; i < seq.items().size(); ++i) {
    const Value& st = seq.items()[i];
    if (!st.is_sequence() || st.items().size() != 2)
      throw base::TypeError("mapping_qubits: statement " + std::to_string(i) +
                            " must be a pair (instruction, target), not " + st.repr());
    const Value& target = st.items()[1];
    Value fresh;
    // A list or tuple target always comes out as a tuple. For example ("Q0", "Q1") with {"Q0":
    // "Q5", "Q1": "Q6"} gives ("Q5", "Q6"), and the whole pair fails if either qubit is missing.
    if (target.is_sequence()) {
      base::Tuple t;
      t.reserve(target.items().size());
      for (const Value& q : target.items()) t.push_back(mapped(map, q, i));
      fresh = Value(std::move(t));
    } else {
      fresh = mapped(map, target, i);
    }
    // Every output statement is a new tuple pair, and the result is a list even when `seq` was a
    // tuple.
    base::Tuple pair;
    pair.reserve(2);
    pair.push_back(st.items()[0]);
    pair.push_back(std::move(fresh));
    out.emplace_back(std::move(pair));
  }
  return Value(std::move(out));
}

}  // namespace platform::qlisp
