// The record that a task's measured points make: the signal's data stacked
// over the sweep's axes, and its meta (the axes, the items that are not
// swept with the settings the recipe keeps, the links, the shots).
//
// Errors: those of stack_results (data that does not stack, no entry for the
// signal), and a ValueError naming the sweep axis "outcome" when a count
// signal's outcomes would take its name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/runner.hpp"

namespace platform::razud {

// The record {"title", "data", "meta"} of `points`, measured in the order of
// `plan` (its first axis outermost). `root_of` maps each item that follows
// another to the item it ends at; `ctx` is the tree the task's circuits
// read, from which the recipe's kept settings are taken. The points' data
// moves into the record.
base::Value task_record(const app::RecipeExport& recipe, const SweepPlan& plan,
                        const std::map<std::string, std::string>& root_of, std::vector<base::Value> points,
                        const base::Context& ctx);

}  // namespace platform::razud
