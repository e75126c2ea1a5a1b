// The calling convention of an experiment: hand the template its variables,
// run it, return the record id.
#pragma once

#include "base/value.hpp"
#include "korvendal/task/razud/templates/template.hpp"

namespace korvendal::razud_base {

// Writes every keyword pair (in order) as a template variable of `workflow`,
// runs its `calibrate` and returns the second of the exactly two values it
// gives (the record id). Further positional values are accepted and ignored;
// a keyword named "workflow" is not a variable. Nothing is caught: an error
// leaves the variables written so far in place. A result that is not two
// values raises TypeError/ValueError as unpacking would.
base::Value call_interface(templates::Template& workflow, const base::List& args = {},
                           const templates::Kwargs& kwargs = {});

}  // namespace korvendal::razud_base
