/*
 * Writes each keyword pair as a variable of the template, runs its calibrate, and checks the
 * result as unpacking two values would, returning the second value.
 */
#include "korvendal/task/razud/base/base.hpp"

#include "base/errors.hpp"

namespace korvendal::razud_base {

base::Value call_interface(templates::Template& workflow, const base::List& /*args*/,
                           const templates::Kwargs& kwargs) {
  for (const auto& [name, value] : kwargs) {
    if (name == "workflow") continue;
    workflow.set_var(name, value);
  }
  const base::Value result = workflow.calibrate();
  // A result that is not a sequence fails before any size check; a bare number, for example,
  // raises a TypeError that names its type.
  if (!result.is_sequence()) {
    throw base::TypeError("cannot unpack non-iterable " + result.type_name() + " object");
  }
  const auto& items = result.items();
  if (items.size() > 2) throw base::ValueError("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    throw base::ValueError("not enough values to unpack (expected 2, got " +
                           std::to_string(items.size()) + ")");
  }
  return items[1];
}

}  // namespace korvendal::razud_base
