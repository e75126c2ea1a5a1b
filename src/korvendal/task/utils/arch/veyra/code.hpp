// Code module of the veyra architecture: the single-trigger code-assembly
// hook of arch/single_trigger/code.hpp with the veyra policy (tag "veyra", one counts read of the last channel).
#pragma once

#include <utility>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/single_trigger/code.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::veyra {

const CodePolicy& policy();

// `context` is accepted and never read.
std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(
    platform::vuzave::VUzavEode& code, const base::Value& context = base::Value());

}  // namespace korvendal::arch::veyra
