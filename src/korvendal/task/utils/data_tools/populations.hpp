// Readout-corrected joint-state populations of a measurement record.
//
// Record fields read: "meta" -> "axis" (sweep axes in order; only the length
// of each "def"), "meta" -> "other" -> "qubits_read", and "data" -> "state",
// an array of state codes of shape (sweep axes..., shots, read qubits).
// Level k of a qubit is the code 2^k (1 ground, 2 first excited, ...); codes
// compare as numbers, so integer and real arrays count alike. The K =
// statenum^n joint states of the n selected qubits run with the first
// selected qubit as the slowest digit: 00, 01, 10, 11 for two levels.
//
// Per sweep point: frequencies of the joint states among the shots that
// read a valid code on every selected qubit, then x = the least-squares
// solution of smallest norm of M x = p for the calibration matrix M (the
// identity when none is given; M is factorised once for all points), then
// x / sum(x). Entries may be negative or above 1.
//
// Errors: a missing record field is a KeyError naming it; a position in
// idxLst that is negative or beyond qubits_read or the state array's last
// axis an IndexError naming it; a state array with fewer than three axes, a
// calibration matrix with other than K rows, a reshape to the "def" lengths
// that does not fit, or a sweep point where no shot reads valid codes (named
// by its position) a ValueError. Nothing is NaN on the way out.
#pragma once

#include <cstdint>
#include <vector>

#include "base/value.hpp"

namespace korvendal::data_tools {

// Largest number of joint states (statenum ^ len(idxLst)).
inline constexpr std::int64_t kMaxJointStates = 1 << 16;

// The populations, shaped (len(def) of each axis..., K) when `reshape`,
// else flat (N * K). `caliMatrix`: none, a 2-D array or nested lists.
base::Array state2pop(const base::Value& result, const std::vector<std::int64_t>& idxLst = {0, 1},
                      std::int64_t statenum = 2, const base::Value& caliMatrix = base::Value(), bool reshape = true);

}  // namespace korvendal::data_tools
