// Code module of the s13a architecture: the single-trigger code-assembly
// hook of arch/single_trigger/code.hpp with the s13a policy (as veyra with its own tag, the probe by its printed text).
#pragma once

#include <utility>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/single_trigger/code.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::s13a {

const CodePolicy& policy();

// `context` is accepted and never read.
std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(
    platform::vuzave::VUzavEode& code, const base::Value& context = base::Value());

}  // namespace korvendal::arch::s13a
