// The workflow framework's configuration lookup (its `cli.config` module).
//
// The framework reads the same configuration sources as the system itself
// (environment variables "VEDEZ_" + option, then the configuration file). The
// stand-in holds no lookup of its own: the system installs its layered lookup
// at start (set_config_lookup), as it installs the measurement system's
// backend. Until one is installed, every option counts as set nowhere.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/value.hpp"

namespace platform::vedez {

// Answers the text of an option, or `default_value` when it is set nowhere.
// With a command name, the command's own layer ("VEDEZ_" + COMMAND + "_" +
// OPTION, the command's section of the file) comes before the common one.
using ConfigLookup = std::function<base::Value(const std::string& option_name,
                                               const std::optional<std::string>& command_name,
                                               const base::Value& default_value)>;

// Installs the lookup for the whole process (an empty one uninstalls);
// returns the one it replaces.
ConfigLookup set_config_lookup(ConfigLookup lookup);

// The option's text through the installed lookup, or `default_value` when it
// is set nowhere or no lookup is installed. Errors of the lookup (an
// unreadable configuration file) reach the caller.
base::Value get_config_value(const std::string& option_name, const base::Value& default_value = base::Value());
// The same lookup with the layer of a command before the common one.
base::Value get_config_value(const std::string& option_name, const std::string& command_name,
                             const base::Value& default_value);

}  // namespace platform::vedez
