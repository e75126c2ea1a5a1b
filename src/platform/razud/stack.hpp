// Stacking a sweep's points into the arrays of its record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::razud {

// Stacks per-point data (scalars or arrays of one shape) into one array
// whose shape is `outer` followed by the point shape.
base::Value stack_points(std::vector<base::Value> points, const std::vector<std::size_t>& outer);

// The name of the axis along which a point's counts run in a record.
inline constexpr const char* kOutcomeAxis = "outcome";

// The entry of a point's decoded results that names the qubits whose levels
// its outcomes hold, one per digit in their order (a tuple of names). The
// record keeps it only as the places of the outcomes (StackedResults).
inline constexpr const char* kOutcomeQubits = "_outcome_qubits_";

// The record's data of decoded results, and the axis that a point's own data
// runs along when the signal's entry is a mapping.
struct StackedResults {
  base::Value data;
  // The outcomes (texts, ascending) along the last axis of the signal's
  // array, when the signal's entry maps outcomes to counts or shares.
  std::optional<base::Value> outcomes;
  // When the points' outcomes hold the levels of other qubits than those of
  // `qubits_read` (or of different qubits from point to point): the qubits
  // whose places each outcome holds, in their order (a tuple).
  std::optional<base::Value> places;
};

// The record's data of decoded results (one mapping per point): the signal's
// entry stacked as by stack_points, then every other entry that stacks
// (lists of numbers as arrays); other mappings become per-point lists.
// A signal whose entry maps outcomes to numbers ("count", "diag",
// "remote_count": {"01": 12, ...}, or tuple keys ('0', '1') joined to "01")
// becomes an array of shape `outer` followed by the outcomes that any point
// holds, in ascending order, 0 where a point has none of an outcome (int
// when every number is an int, else real). Each point's kOutcomeQubits entry
// says which qubit each digit of its outcomes read. Where every point read
// the qubits of `qubits_read`, whatever the order of their classical bits,
// the digits follow `qubits_read`. Otherwise (points that read different
// qubits, or other qubits than those of `qubits_read`, or none given) every
// outcome holds one place per qubit of `qubits_read`, then per other qubit
// that a point read (in the order first read): the point's level digit of
// that qubit, or '-' where the point did not read it; `places` names them.
// Points that all read one qubit twice keep their own outcomes (an outcome
// cannot place two digits of one qubit). ValueError when the results hold no
// entry for the signal ("the circuit measures no qubit for the signal
// 'population'"); TypeError naming the outcome when a count is no number.
StackedResults stack_results(std::vector<base::Value> points, const std::vector<std::size_t>& outer,
                             const std::string& signal, const std::vector<std::string>& qubits_read = {});

}  // namespace platform::razud
