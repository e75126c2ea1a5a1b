// The builders' base module: a stand-alone bias circuit for callers without a
// compile context, element lists from the workflow framework's registry, the
// ordering of coupler pairs by drive frequency and the decoupling-frequency
// solver. (Namespace `base_module`, to keep clear of the shared `base`.)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "korvendal/task/utils/circuits/keywords.hpp"
#include "platform/vedez/registry.hpp"

namespace korvendal::circuits::base_module {

// This module's registry object, made at first use and kept for the process.
const platform::vedez::Registry& reg();

// Top-level names of the registry's export that begin with "Q" ("C"), in
// export order.
Names get_all_qubits();
Names get_all_couplers();

// Create a circuit to set bias for qubits and couplers.
//   biases     element name -> bias (an element without one gets the integer 0)
//   pre_delay  seconds; each qubit waits -0.1 s before and 0.1 + pre_delay
//              after the bias statements
//   all_qubits / all_couplers  the elements; absent: those of the registry
// Returns the three directives ("!arch" from the framework's option `arch`,
// default "utils.arch:veyra"), then per qubit (("Delay", -0.1), q), per qubit
// (("setBias", "Z", b), q), per coupler (("setBias", "coupler.Z", b), its
// qubits from the registry), per qubit (("Delay", 0.1 + pre_delay), q).
// Example:
//   create_circuit({{"Q0", 0.0}, {"Q1", 0.1}, {"Q2", 0.2}, {"C0", 0.3}, {"C1", 0.4}, {"C2", 0.5}}, 1.0)
Circuit create_circuit(const Keywords& biases = {}, const base::Value& pre_delay = 0.0,
                       const std::optional<Names>& all_qubits = std::nullopt,
                       const std::optional<Names>& all_couplers = std::nullopt);

// ---------------------------------------------------------------- pair ordering
// A configuration source: the value stored under a dot-separated key.
using ConfigGetter = std::function<base::Value(const std::string& key)>;
// The coupler joining two qubits; any error counts as "no coupler".
using SharedCouplerLookup = std::function<std::string(const std::string& qa, const std::string& qb)>;

struct PairEntry {
  std::optional<std::string> coupler;
  std::string q_hi, q_lo;                // higher / lower drive frequency (qa on a tie)
  std::optional<std::string> q1, q2;     // the calibrated CZ order, if any
  base::Value fhi, flo;                  // the two frequencies as read
  base::Value to_value() const;          // (coupler, q_hi, q_lo, q1, q2, fhi, flo)
};

struct SortedPairs {
  std::vector<PairEntry> pairs;                       // one per input item
  Names qubits;                                       // each once, numeric order
  std::vector<std::optional<std::string>> couplers;   // each once, numeric order, none first
  base::Value to_value() const;                       // (pairs, qubits, couplers)
};

// Each item of `pairs_or_couplers` is a coupler name (its qubits read from
// "<coupler>.qubits") or a pair of qubit names. Reads "gate.CZ" once and
// "gate.R.<qubit>.params.frequency" of both qubits per item. Errors name the
// item or key at fault; a name without a number after its first letter
// ("Qa1") is a ValueError.
SortedPairs get_sorted_pairs(const ConfigGetter& cfg, const base::Value& pairs_or_couplers,
                             const SharedCouplerLookup& get_shared_coupler = {});
SortedPairs get_sorted_pairs(const platform::vedez::Registry& cfg, const base::Value& pairs_or_couplers,
                             const SharedCouplerLookup& get_shared_coupler = {});

// ---------------------------------------------------------------- decoupling frequency
// Solve the decoupling frequency of the coupler.
//   w1, w2  frequency of two qubits
//   k       fc / fq, where fq is the resonance frequency of the two qubits and
//           fc the decoupling frequency of the coupler under this configuration
// Returns the decoupling frequency of the coupler: the larger root wc of
// wc^4 - S/2 wc^2 + k^2 w1^2 w2^2 = 0, S = (k^2 + 1)(w1^2 + w2^2). Computed in
// a form whose radicands are sums of squares, so real input never gives NaN.
double solve_decoupling_frequency(double w1, double w2, double k);
// The same for numbers or numeric arrays of one shape (element by element).
base::Value solve_decoupling_frequency(const base::Value& w1, const base::Value& w2, const base::Value& k);

namespace detail {
// The module's functions over a given registry (each base module has its own).
Names registry_names(const platform::vedez::Registry& reg, char letter, const char* function);
Circuit create_circuit(const platform::vedez::Registry& reg, const Keywords& biases, const base::Value& pre_delay,
                       const std::optional<Names>& all_qubits, const std::optional<Names>& all_couplers);
}  // namespace detail

}  // namespace korvendal::circuits::base_module
