// The module facility of the registry's start-up: the module search path and
// loading a module that offers the five config-API operations by name.
//
// Names that the system provides itself resolve to C++ modules through an
// explicit table (modules.cpp). Any other name is a Python module found on
// the embedded interpreter's search path; its five functions are wrapped
// (the GIL is taken per call and values are converted both ways).
#pragma once

#include <string>
#include <vector>

#include "korvendal/task/razud/lib/registry.hpp"

namespace korvendal::registry::modules {

// Makes a C++ module's five operations.
using ConfigApiFactory = ConfigApi (*)();

struct BuiltinModule {
  const char* name;
  ConfigApiFactory factory;
};

// The system's own modules with the five operations, by module name.
const std::vector<BuiltinModule>& builtin_modules();

// Puts `dir` at the front of the module search path unless it is already an
// entry (exact comparison); returns whether it was added.
bool prepend_search_path(const std::string& dir);

// The module search path, in order.
std::vector<std::string> search_path();

// Loads the module `name` and takes its operations query_config,
// update_config, delete_config, export_config and clear_config, in this order,
// all before returning. A module that cannot be found or fails to load raises
// Python's error (ModuleNotFoundError, ...); a missing operation raises
// AttributeError "module 'name' has no attribute 'clear_config'".
ConfigApi load_config_api(const std::string& name);

}  // namespace korvendal::registry::modules
