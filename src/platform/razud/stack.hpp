// Stacking a sweep's points into the arrays of its record.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::razud {

// Stacks per-point data (scalars or arrays of one shape) into one array
// whose shape is `outer` followed by the point shape.
base::Value stack_points(std::vector<base::Value> points, const std::vector<std::size_t>& outer);

// The record's data of decoded results (one mapping per point): the signal's
// entry stacked as by stack_points, then every other entry that stacks
// (lists of numbers as arrays); mappings ("count", "remote_count") become
// per-point lists. ValueError when the results hold no entry for the signal
// ("the circuit measures no qubit for the signal 'population'").
base::Value stack_results(std::vector<base::Value> points, const std::vector<std::size_t>& outer,
                          const std::string& signal);

}  // namespace platform::razud
