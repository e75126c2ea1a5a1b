// Code module of the s18 architecture: the code-assembly hook, which turns
// one compiled circuit into the device command list and the data map.
//
// Not assembled yet: the hook raises NotImplementedError naming the
// architecture.
#pragma once

#include <utility>

#include "base/value.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::s18 {

// `context` is not read.
std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(
    platform::vuzave::VUzavEode& code, const base::Value& context = base::Value());

}  // namespace korvendal::arch::s18
