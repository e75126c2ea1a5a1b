// Configuration module of the veyra architecture: the full flavour of the configuration adapters (with the operations that
// create entries), with classes and a gate memo of its own
// (family/adapters.hpp).
#pragma once

#include <string_view>

#include "korvendal/task/utils/arch/family/adapters.hpp"

namespace korvendal::arch::veyra {

struct Module {
  static constexpr family::Flavour flavour = family::Flavour::Full;
  static constexpr std::string_view path = "korvendal.task.utils.arch.veyra.config";
  static family::ConfigModule& get();
};

using RazudConfig = family::RazudConfig<Module>;
using RazudLocalConfig = family::RazudLocalConfig<Module>;

// The module's load step: makes its configuration module (once per process).
void load_config();

}  // namespace korvendal::arch::veyra
