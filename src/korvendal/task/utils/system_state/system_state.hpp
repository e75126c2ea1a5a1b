// The restore list: the configuration writes that put the "DDS" and "Z"
// waveforms of every qubit, coupler and readout entry back to the zero
// waveform. Every experiment template builds it twice (for the recipe hooks
// before and after the task), afresh from the parameter registry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::system_state {

// One write: (entry name + ".waveform." + "DDS" or "Z", the text "zero()").
// The shape of the measurement system's recipe hooks.
using RestoreList = std::vector<std::pair<std::string, base::Value>>;

inline constexpr const char* INIT_HARDWARE_STATE_DOC =
    "生成实验开始前或结束后需要执行的恢复操作\n"
    "\n"
    "Returns:\n"
    "    命令列表";

// Builds the list from a new Registry's export: entries in the export's
// order whose name begins with "Q", "C" or "M" (other names, and names that
// are not texts, are skipped); within one entry, its "waveform" mapping in
// its own order, taking the names that are exactly "DDS" or "Z". `shots` has
// no effect. Storage errors pass unchanged; an element entry (or its
// "waveform" member) that is not a mapping raises TypeError saying which
// entry and why; no partial list is ever returned.
RestoreList init_hardware_state(std::int64_t shots = 1024);

// The same from a given export (the registry's whole content as a mapping).
RestoreList restore_list_from(const base::Value& exported);

}  // namespace korvendal::system_state
