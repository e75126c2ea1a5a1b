// How a setting of the configuration tree is refused, in one form for the
// tools' checks before any task, the circuit builders and the gate library:
//   "<who>: <key> must be <range> (<why>), got <repr of the value>"
// `who` is what read it (a tool, a builder, a gate on its qubits).
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud {

std::string setting_refusal(std::string_view who, std::string_view key, std::string_view range, std::string_view why,
                            const base::Value& given);

}  // namespace platform::razud
