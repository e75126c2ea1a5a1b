// The veyra architecture package: its descriptor `arch` for the compiler,
// with the package's single-trigger hooks and its full-flavour configuration
// adapter classes.
#pragma once

#include <memory>

#include "platform/vuzave/arch.hpp"

namespace korvendal::arch::veyra {

// The descriptor ("veyra", "", assembly_code, assembly_data, RazudConfig,
// RazudLocalConfig). The first call loads the package: its code, config, data
// modules in this order (the data module installs its classifier "state"
// with the compiler), then builds the descriptor; later calls give the same
// one. A load that fails keeps nothing and runs again at the next call. The
// package registers nothing.
std::shared_ptr<const platform::vuzave::Architecture> load_package();

// Forgets the loaded descriptor, as if the package had never loaded (for
// tests).
void forget_package();

}  // namespace korvendal::arch::veyra
