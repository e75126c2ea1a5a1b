// What the Rabi template writes into each scanned qubit's "R" gate as its
// task starts (rabi_in_group.cpp), so that the checks made before the task
// read the gate as its pulses will play: (key in the settings set that the
// gate plays, gate.R.<qubit>.params or the set its default_type names,
// value), in the order written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::templates {

const std::vector<std::pair<std::string, base::Value>>& rabi_gate_settings();

}  // namespace korvendal::templates
