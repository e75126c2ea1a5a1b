// The template package `razud_templates`: the twelve experiment templates,
// each loadable once per process under its module name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvendal/task/razud/templates/template.hpp"

namespace korvendal::razud_templates {

// The module names, in the order in which the entry points load them.
const std::vector<std::string>& module_names();

// The template of that module name, loaded at the first request: the working
// directory is put first on the module search path (all templates but
// opt_delta), the circuit builders and the parameter registry are loaded,
// four templates log in to the measurement server, then the template's own
// load steps run. A failure leaves nothing loaded (the next request tries
// again) and reaches the caller; an unknown name raises ModuleNotFoundError.
templates::Template& load(std::string_view module);

bool is_loaded(std::string_view module);

namespace testing {
// Forgets every loaded template (tests only).
void unload_all();
}  // namespace testing

}  // namespace korvendal::razud_templates
