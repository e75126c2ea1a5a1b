// Code module of the s18 architecture: the single-trigger code-assembly
// hook of arch/single_trigger/code.hpp with the s18 policy (debug line per channel, "NS_MC_QSYNC1.CH1.Shot", the twelve fixed capture channels, counts after each read).
#pragma once

#include <utility>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/single_trigger/code.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::s18 {

const CodePolicy& policy();

// `context` is accepted and never read.
std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(
    platform::vuzave::VUzavEode& code, const base::Value& context = base::Value());

}  // namespace korvendal::arch::s18
