/*
 * Builds a stand-alone bias circuit over a registry that lives for the whole process. Each public
 * function forwards to its `detail` twin, which takes the registry as an argument. Element names
 * are the top-level keys of the registry's export, picked by first letter. The circuit runs in a
 * fixed order: three directives, a delay for each qubit, qubit biases, coupler biases aimed at
 * each coupler's qubits, then a closing delay for each qubit.
 */
#include "korvendal/task/utils/circuits/base.hpp"

#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "base/numeric.hpp"
#include "korvendal/task/utils/circuits/queries.hpp"
#include "platform/vedez/config.hpp"

namespace korvendal::circuits::base_module {

using base::Value;
namespace b = blocks;

// A function-local static, so it is built on the first call only, and C++ makes that first build
// thread-safe.
const platform::vedez::Registry& reg() {
  static const platform::vedez::Registry r;
  return r;
}

Names get_all_qubits() { return detail::registry_names(reg(), 'Q', "get_all_qubits"); }
Names get_all_couplers() { return detail::registry_names(reg(), 'C', "get_all_couplers"); }

Circuit create_circuit(const Keywords& biases, const Value& pre_delay, const std::optional<Names>& all_qubits,
                       const std::optional<Names>& all_couplers) {
  return detail::create_circuit(reg(), biases, pre_delay, all_qubits, all_couplers);
}

namespace detail {

// Throws TypeError when the export is not a mapping or a key is not text. Empty keys are skipped,
// and the names keep the mapping's iteration order. `function` only labels the error messages.
Names registry_names(const platform::vedez::Registry& reg, char letter, const char* function) {
  const Value tree = reg.export_();
  if (!tree.is_dict())
    throw base::TypeError(std::string(function) + ": the registry's export must be a mapping, not " + tree.type_name());
  Names names;
  for (const auto& [key, value] : tree.as_dict()) {
    if (!key.is_text())
      throw base::TypeError(std::string(function) + ": a top-level registry name must be a text, not " + key.repr());
    if (!key.as_text().empty() && key.as_text().front() == letter) names.push_back(key.as_text());
  }
  return names;
}

Circuit create_circuit(const platform::vedez::Registry& reg, const Keywords& biases, const Value& pre_delay,
                       const std::optional<Names>& all_qubits, const std::optional<Names>& all_couplers) {
  constexpr const char* kName = "create_circuit";
  // A given list is used as it is, with no dedup and no check. The registry is read only for a
  // list that is absent, and its errors still name get_all_qubits or get_all_couplers.
  const Names qubits = all_qubits ? *all_qubits : registry_names(reg, 'Q', "get_all_qubits");
  const Names couplers = all_couplers ? *all_couplers : registry_names(reg, 'C', "get_all_couplers");
  const Value arch = platform::vedez::get_config_value("arch", Value(kDefaultArch));

  Circuit c;
  // This is exactly the count of statements added when there are qubits: 3 directives, 2 per qubit
  // before the couplers, 1 per coupler and 1 closing delay per qubit. For example, 3 qubits and 3
  // couplers give 3 + 9 + 3 = 15.
  c.reserve(3 + 3 * qubits.size() + couplers.size());
  c.add(path_directive());
  c.add(arch_directive(arch.is_text() ? arch.as_text() : arch.str()));
  c.add(import_directive());
  // An element missing from `biases` gets the integer 0. Overrides are passed on without any
  // check.
  auto bias = [&](const std::string& e) { return b::override_or(biases, e, [] { return Value(0); }); };
  for (const auto& q : qubits) b::add_delay(c, Value(-0.1), q);
  for (const auto& q : qubits) b::add_set_bias(c, "Z", bias(q), q);
  for (const auto& cp : couplers) {
    Value v = bias(cp);
    // The target is the coupler's "<cp>.qubits" registry value converted by names_of, and its
    // errors quote that key.
    b::add_set_bias(c, "coupler.Z", v, names_of(reg.get(cp + ".qubits"), kName, "\"" + cp + ".qubits\""));
  }
  // pre_delay is only checked as a number when there is a qubit to delay. For example, pre_delay
  // 1.0 gives a closing wait of 1.1.
  if (!qubits.empty()) {
    const Value wait = base::numeric::add(Value(0.1), base::numeric::require_number(pre_delay, kName, "pre_delay"));
    for (const auto& q : qubits) b::add_delay(c, wait, q);
  }
  return c;
}

}  // namespace detail

}  // namespace korvendal::circuits::base_module
