// Configuration option lookup: environment variable, then the INI
// configuration file, then the caller's default; optionally with a
// command-specific layer before the common one. Every lookup reads the
// environment again. The file's search and its text are kept while a
// measurement task runs (base::TaskScope): found once per task, since its
// answer cannot change within one; outside a task every lookup searches and
// reads the file again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::config {

inline constexpr const char* ENV_PREFIX = "VEDEZ_";

// "~/.vedez.ini" with the home directory expanded, fixed at first use.
const std::string& DEFAULT_CONFIG_PATH();

// Target type of a lookup. Int and Real are built from the text with Python's
// int()/float() rules; Path expands a leading "~".
enum class Cast { Text, Bool, Path, Int, Real };

// Expands a leading "~" or "~user" to that home directory, as Python's
// os.path.expanduser does (HOME first for "~"); anything else is unchanged.
std::string expand_user(std::string_view path);

// Casts a found text, in this order:
//  1. Bool: true when the lower-cased text is "true", "1" or "yes" (no trimming);
//  2. Path, or any type but Bool when the option's name contains "path": the
//     text as a path in normal form (repeated and trailing slashes and "."
//     parts dropped) with a leading "~" expanded; RuntimeError when "~user"
//     names no user;
//  3. Int/Real: Python's int()/float() of the text (ValueError with Python's
//     message otherwise; OverflowError beyond 64 bits); Text: unchanged.
base::Value cast_value(const std::string& option_name, const std::string& text, Cast type_cast);

// The configuration file's path, or nothing.
std::optional<std::string> find_config_file();

// One pass over one layer (command-specific when command_name is a non-empty
// text, else common); the cast value or `default_value`.
base::Value _get_config_value(const std::string& option_name, Cast type_cast = Cast::Text,
                              const std::optional<std::string>& command_name = std::nullopt,
                              const base::Value& default_value = base::Value());

// Environment variables are "VEDEZ_" + OPTION or "VEDEZ_" + COMMAND + "_" +
// OPTION (full upper-casing); the file's section is "common" or the command's
// name unchanged. Errors of the INI reader (korvendal::ini) and of the cast
// pass to the caller.
//
// The lookup that callers use. Texts come back as text Values, paths as text
// with "~" expanded, booleans as bool, Int as int, Real as real.
base::Value get_config_value(const std::string& option_name, Cast type_cast = Cast::Text,
                             const std::optional<std::string>& command_name = std::nullopt,
                             const base::Value& default_value = base::Value());

namespace testing {
// Called with "stat", "getcwd" or "open" and the path before each file-system
// call of the configuration search and read; returns the previous probe.
using Probe = void (*)(const char* call, const char* path);
Probe set_probe(Probe probe);
}  // namespace testing

// Installs get_config_value (text, no command) as the workflow framework's
// configuration lookup (platform/vedez/config.hpp), so that both read the
// same sources. The registry's start-up does this; calling it again is
// harmless.
void install_workflow_lookup();

}  // namespace korvendal::config
