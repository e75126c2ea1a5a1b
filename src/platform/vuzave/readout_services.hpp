// Readout services that the compiler offers to the data-decoding hooks:
// flattening of nested raw data, the registry of classification methods,
// classification of ordered IQ data, and state counts.
//
// Ordered IQ data is a complex array whose last axis runs over the classical
// bits and whose second-to-last axis runs over the shots. State codes are
// 2^k for qubit level k (1, 2, 4, ... 128).
//
// Errors:
// - `classify_data` with `avg` true: ValueError; with no method installed
//   under "state": KeyError naming it; with a params list whose length is not
//   the number of bits: ValueError naming both; data that is not complex:
//   TypeError.
// - `count_state` with a code that is no level code: ValueError naming it.
// - `count_to_diag` of a value that is not a mapping of counts: TypeError.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/data_map.hpp"

namespace platform::vuzave {

// Calls `visit(key, value)` for every leaf of nested mappings, depth first in
// each mapping's order, with the nested keys joined by "." (texts as they are,
// other keys in their printed form). Only mappings are entered: a list of
// mappings is one leaf.
void flattenDictIter(const base::Dict& tree,
                     const std::function<void(const std::string& key, const base::Value& value)>& visit);

// A classification method: the state codes (an int array shaped like `data`)
// of complex IQ values read with one bit's readout parameters.
using ClassifyMethod = std::function<base::Array(const base::Array& data, const base::Dict& params)>;

// Registers (or replaces) the method under `name`. Process-wide, thread-safe.
void install_classify_method(std::string name, ClassifyMethod method);
// The method under `name`, or an empty function.
ClassifyMethod classify_method(std::string_view name);

// One readout-parameter mapping per bit, in bit order.
using GateParamsList = std::vector<ReadoutParams>;

// State codes of ordered IQ data: the "state" method applied to each bit's
// values with that bit's parameters. Same shape as `data`, int64.
base::Array classify_data(const base::Array& data, const GateParamsList& gate_params_list, bool avg = false);

// Counts of outcomes over the shots of a state array (shots, bits): the
// outcome text holds one level digit per bit in bit order ("01": bit 0 in
// level 0, bit 1 in level 1). Mapping from outcome to int count, outcomes in
// ascending text order. A 1-D array is one shot.
base::Value count_state(const base::Array& states);
// The share of the shots of each outcome of `count_state`'s counts (reals
// summing to 1), in the same order.
base::Value count_to_diag(const base::Value& counts);

}  // namespace platform::vuzave
