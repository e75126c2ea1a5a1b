// Circuit utilities of the circuit library.
#pragma once

#include "base/value.hpp"

namespace platform::qlisp {

// The statements of `seq` in the same order, one per input statement, each
// with its target replaced through `mapping` (a dict from old to new target;
// a tuple target maps item by item) and its instruction unchanged.
// TypeError when `seq` is no list or tuple of pairs or `mapping` no dict;
// KeyError naming a target that the mapping does not hold.
base::Value mapping_qubits(const base::Value& seq, const base::Value& mapping);

}  // namespace platform::qlisp
