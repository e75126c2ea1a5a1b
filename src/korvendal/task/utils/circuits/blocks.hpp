// Statement makers and small steps shared by the builders of both families.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "korvendal/task/utils/circuits/keywords.hpp"
#include "korvendal/task/utils/circuits/queries.hpp"

namespace korvendal::circuits::blocks {

// (("Delay", t), element)
Statement delay(const base::Value& t, const std::string& element);
// ("Barrier", (names...))
Statement barrier(Names names);
Statement barrier(const NameList& names);
// The same over names that several barriers of a circuit share.
Statement barrier(std::shared_ptr<const Names> names);
// (("setBias", channel, bias), target) and (("setBias", channel, bias, edge), target)
Statement set_bias(const char* channel, const base::Value& bias, Target target);
Statement set_bias(const char* channel, const base::Value& bias, const base::Value& edge, Target target);

// The same statements appended to a circuit in place (the target given as a
// Target or anything a Target is made from).
inline void add_delay(Circuit& c, const base::Value& t, const std::string& element) {
  c.add_call("Delay", element, t);
}
template <class T>
void add_set_bias(Circuit& c, std::string_view channel, const base::Value& bias, T&& target) {
  c.add_call("setBias", std::forward<T>(target), channel, bias);
}
template <class T>
void add_set_bias(Circuit& c, std::string_view channel, const base::Value& bias, const base::Value& edge,
                  T&& target) {
  c.add_call("setBias", std::forward<T>(target), channel, bias, edge);
}

// Names in order of first appearance, each once.
Names distinct(const Names& names);
void add_distinct(Names& into, const Names& names);
void add_distinct(Names& into, const NameList& names);

// The override of `element` when the caller named it, else `fallback()`.
template <class Fallback>
base::Value override_or(const Keywords& kw, std::string_view element, Fallback&& fallback) {
  if (const auto* v = kw.find(element)) return *v;
  return fallback();
}

// The classical-bit index of the read qubit at `position`: the position
// itself when `index` is none, else index[position]. IndexError / KeyError /
// TypeError naming the builder, the position and the qubit otherwise.
base::Value measure_index(const base::Value& index, std::size_t position, const std::string& qubit,
                          std::string_view builder);
// The Measure statements of the read qubits, with their with clauses.
void add_measures(Circuit& block, const Names& qubits, const base::Value& index, const Keywords& with_args,
                  std::string_view builder);
// ("Measure", -1) on every name of `used` that is not read.
void add_unread_measures(Circuit& block, const Names& used, const Names& read);

// The neighbours of target qubits that a parking builder moves: the qubits
// within 1..distance of any target (targets excluded) and, on request, the
// couplers; each in order of first appearance.
struct Neighbourhood {
  Names qubits;
  Names couplers;
};
Neighbourhood select_neighbours(ElementQueries& q, const base::Context& ctx, const Names& targets,
                                const base::Value& distance, const base::Value& include_couplers,
                                std::string_view builder);

}  // namespace korvendal::circuits::blocks
