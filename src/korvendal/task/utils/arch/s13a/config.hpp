// Configuration module of the s13a architecture: the reduced flavour of the configuration adapters (bookkeeping gates
// answered without a lookup, no operations that create entries), with classes and a gate memo of its own
// (family/adapters.hpp).
#pragma once

#include <string_view>

#include "korvendal/task/utils/arch/family/adapters.hpp"

namespace korvendal::arch::s13a {

struct Module {
  static constexpr family::Flavour flavour = family::Flavour::Reduced;
  static constexpr std::string_view path = "korvendal.task.utils.arch.s13a.config";
  static family::ConfigModule& get();
};

using RazudConfig = family::RazudConfig<Module>;
using RazudLocalConfig = family::RazudLocalConfig<Module>;

// The module's load step: makes its configuration module (once per process).
void load_config();

}  // namespace korvendal::arch::s13a
