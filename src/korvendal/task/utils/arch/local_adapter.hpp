// The local configuration adapter of an "!arch" reference, for tools that
// compile a circuit away from the measurement server (korvendal-compile).
//
// The reference is resolved through the compiler's module table, so the
// registry's module must be installed (install_registry_module); its errors
// are those of platform::vuzave::resolve_arch. This header names nothing of
// the compiler but its configuration interface, so that it can stand beside
// the compile driver's own records.
#pragma once

#include <memory>
#include <string_view>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"

namespace korvendal::arch {

// A new local adapter of the architecture over its own copy of `tree`.
std::shared_ptr<platform::vuzave::CompileConfig> local_adapter(std::string_view reference, const base::Dict& tree);

}  // namespace korvendal::arch
