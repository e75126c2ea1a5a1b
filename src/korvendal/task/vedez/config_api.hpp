// Binding the workflow framework's registry to a config-API module: the one
// way the runner, the planning programs and the figure programs install the
// storage that workflow registries read and write.
#pragma once

#include <optional>
#include <string>

namespace korvendal::vedez {

// Installs the five config-API operations of the module `name` (resolved in
// the system registry's module table, such as "utils.config_api", else as a
// Python module on the search path) into the workflow framework's registry
// (platform::vedez::set_config_api). Without a name it installs the storage
// that the system's registry follows (the configured option `api`,
// VEDEZ_API; the parameter file when none is set). Errors of loading the
// module pass unchanged; nothing is installed then.
void bind_config_api(const std::optional<std::string>& name = std::nullopt);

}  // namespace korvendal::vedez
