// Data module of the veyra2 architecture: the multi-trigger decoding hook.
//
// Not decoded yet: `assembly_data` raises NotImplementedError naming the
// architecture. `load_data` is the module's load step, which installs the
// default classifier under "state" with the compiler.
#pragma once

#include "base/value.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::veyra2 {

platform::vuzave::Result assembly_data(const platform::vuzave::RawData& raw_data, const base::Value& dataMap);

void load_data();

}  // namespace korvendal::arch::veyra2
