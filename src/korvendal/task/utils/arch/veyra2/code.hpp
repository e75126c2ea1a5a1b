// Code module of the veyra2 architecture: the multi-trigger code-assembly
// hook, which turns one compiled circuit into the device command list and
// the data map (a mapping).
//
// Not assembled yet: the hook raises NotImplementedError naming the
// architecture.
#pragma once

#include <utility>

#include "base/value.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"

namespace korvendal::arch::veyra2 {

// `context` is not read.
std::pair<platform::vuzave::CommandList, base::Value> assembly_code(platform::vuzave::VUzavEode& code,
                                                                    const base::Value& context = base::Value());

}  // namespace korvendal::arch::veyra2
