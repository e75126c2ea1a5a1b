// The system's rows of the workflow framework's builtin table: the functions
// that the system's workflow template files name with builtin(...).
//
// For each experiment template of the measurement system (module M of
// `razud_templates`): "razud_templates.M.calibrate" (no parameters; answers
// the record id), "razud_templates.M.depends" (no parameters) and
// "razud_templates.M.analyze" (the record id). Each first sets the
// template's variables from the workflow module's template variables, so an
// injected value reaches the template as given, falsy values included; a
// sweep variable that arrives as a tuple or as one number becomes the same
// one-axis sweep (a list). As the default backend does, readout qubits of
// the S21-against-flux template that arrive as none are the scanned ones.
#pragma once

#include <string_view>

#include "base/value.hpp"

namespace korvendal::vedez {

// The rows of the spin-echo experiment of the workflow side
// ("korvendal.task.vedez.spin_echo.calibrate" and ".analyze").
void install_spin_echo_builtins();

// Adds the rows (the templates' and the spin echo's) to the framework's table (again on every call; rows of the
// same name are replaced).
void install_builtins();

// A sweep variable of template module `module` as a sweep axis: a tuple
// becomes a list, a single number a one-item list; anything else, and every
// variable that is not a sweep, is returned unchanged.
base::Value as_sweep(std::string_view module, std::string_view variable, const base::Value& value);

}  // namespace korvendal::vedez
