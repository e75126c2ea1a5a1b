// Single-qubit Clifford tables and randomized-benchmarking (RB) circuits.
//
// Tables, built once when first used and read-only afterwards (index 0..23):
//   one_qubit_clifford_seq()[k]       ("u3", theta, phi, lambda), each angle a
//                                     factor of the table times pi exactly
//   one_qubit_clifford_mul_table()[i][j]  the k with U_k = U_j U_i up to a phase:
//                                     Clifford i, then Clifford j (int8)
//   one_qubit_clifford_seq_2()[k]     gate names of Clifford k, applied in order
//
// Circuits are statement lists without directives or readout. A single-qubit
// sequence targets the qubit index 0 ("U" of each drawn Clifford, an 80 ns
// "Delay" after each, and a recovery "U" that undoes the product);
// circuit_one_qubit_rb re-targets one per qubit and joins them layer by layer
// with barriers. The circuit library is reached through its operations
// table at every call.
//
//   auto c = circuit_one_qubit_rb({"Q0", "Q1"}, 10, {base::Value(1), base::Value(2)});
//
// Errors: a seed that is neither an integer, a real nor none is a TypeError;
// a Clifford index outside 0..23, an empty sequence or fewer than two qubits
// an IndexError naming it; Unitary2Angles giving fewer than three values a
// ValueError "not enough values to unpack (expected at least 3, got 2)".
// connect checks everything before it changes `circ`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"

namespace korvendal::one_qubit_rb {

struct U3Row {
  double theta, phi, lambda;
  // ("u3", theta, phi, lambda)
  base::Value instruction_value() const;
};

const std::array<U3Row, 24>& one_qubit_clifford_seq();
const std::array<std::array<std::int8_t, 24>, 24>& one_qubit_clifford_mul_table();
const std::array<std::vector<std::string>, 24>& one_qubit_clifford_seq_2();

// The sequence of `cycles` random Cliffords (none when cycles <= 0) from a
// generator of its own: seeded with the seed (a real truncated toward
// zero), or from the system's entropy for none.
circuits::Circuit _one_qubit_rb_circuit(std::int64_t cycles, const base::Value& seed = base::Value());

// One sequence per (qubit, seed) pair (the shorter list decides), joined:
// for each position, that statement of every qubit in qubit order, then a
// "Barrier" over all_qubits (default: qubits).
circuits::Circuit circuit_one_qubit_rb(const std::vector<std::string>& qubits, std::int64_t cycle,
                                       const std::vector<base::Value>& seeds,
                                       const std::optional<std::vector<std::string>>& all_qubits = std::nullopt);

// A pair of Clifford index lists: s0 for the first qubit, s1 for the second.
using CliffordPair = std::array<std::vector<std::int64_t>, 2>;

// Layer k of s0 and s1 as "u3" statements on qubits[0] and qubits[1], a "CZ"
// on the qubits between consecutive layers: 3n - 1 statements for n layers.
// Lists of unequal length are a ValueError naming both lengths.
circuits::Circuit mapping_qubits(const CliffordPair& seq, const std::vector<std::string>& qubits);

// Joins `part` onto `circ` in place, merging circ's last layer with part's
// first through the product table; returns circ. `part` is not changed.
CliffordPair& connect(CliffordPair& circ, const CliffordPair& part);

}  // namespace korvendal::one_qubit_rb
