// The workflow framework's configuration lookup (its `cli.config` module).
//
// The framework reads the same configuration sources as the system itself
// (environment variables "VEDEZ_" + option, then the configuration file), so
// this lookup hands the call to the system's layered lookup.
#pragma once

#include <string>

#include "base/value.hpp"

namespace platform::vedez {

// The option's text, or `default_value` when it is set nowhere. Errors of the
// lookup (an unreadable configuration file) reach the caller.
base::Value get_config_value(const std::string& option_name, const base::Value& default_value = base::Value());
// The same lookup with the layer of a command ("VEDEZ_" + COMMAND + "_" +
// OPTION, the command's section of the file) before the common one.
base::Value get_config_value(const std::string& option_name, const std::string& command_name,
                             const base::Value& default_value);

}  // namespace platform::vedez
