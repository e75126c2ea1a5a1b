// Configuration option lookup: environment variable, then the INI
// configuration file, then the caller's default; optionally with a
// command-specific layer before the common one. Nothing is cached: every
// lookup reads the environment and the file again.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"

namespace korvendal::config {

inline constexpr const char* ENV_PREFIX = "VEDEZ_";

// "~/.vedez.ini" with the home directory expanded, fixed at first use.
const std::string& DEFAULT_CONFIG_PATH();

// Target type of a lookup. Int and Real are built from the text with Python's
// int()/float() rules; Path expands a leading "~".
enum class Cast { Text, Bool, Path, Int, Real };

// The configuration file's path, or nothing.
std::optional<std::string> find_config_file();

// One pass over one layer (command-specific when command_name is a non-empty
// text, else common); the cast value or `default_value`.
base::Value _get_config_value(const std::string& option_name, Cast type_cast = Cast::Text,
                              const std::optional<std::string>& command_name = std::nullopt,
                              const base::Value& default_value = base::Value());

// The lookup that callers use. Texts come back as text Values, paths as text
// with "~" expanded, booleans as bool, Int as int, Real as real.
base::Value get_config_value(const std::string& option_name, Cast type_cast = Cast::Text,
                             const std::optional<std::string>& command_name = std::nullopt,
                             const base::Value& default_value = base::Value());

}  // namespace korvendal::config
