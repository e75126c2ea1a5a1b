/*
 * Gives the s13a package the default base module's queries and create_circuit by forwarding each
 * call to the shared detail functions over a registry of its own. The qubits and couplers are
 * listed by the letters 'Q' and 'C'.
 */
#include "korvendal/task/utils/circuits_s13a/base.hpp"

namespace korvendal::circuits_s13a::base_module {

namespace detail = circuits::base_module::detail;

const platform::vedez::Registry& reg() {
  // A function-local static, so the registry is built once at the first call and every function
  // here shares it.
  static const platform::vedez::Registry r;
  return r;
}

Names get_all_qubits() { return detail::registry_names(reg(), 'Q', "get_all_qubits"); }
Names get_all_couplers() { return detail::registry_names(reg(), 'C', "get_all_couplers"); }

Circuit create_circuit(const Keywords& biases, const base::Value& pre_delay, const std::optional<Names>& all_qubits,
                       const std::optional<Names>& all_couplers) {
  return detail::create_circuit(reg(), biases, pre_delay, all_qubits, all_couplers);
}

}  // namespace korvendal::circuits_s13a::base_module
