// The builtin table of the workflow framework: the system functions that a
// workflow file names with `NAME = builtin('dotted.name')`.
//
// One table for the process. The system installs its rows at start-up
// (tests may add more); a row has a declared signature and a body that is
// bound to the module whose file names it, so that the function can read
// that module's variables when it is called.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vedez/workflow.hpp"

namespace platform::vedez {

struct Builtin {
  std::string name;
  std::vector<Parameter> params;
  std::function<base::Value(Module& module, const base::List& args)> body;
};

// Adds a row, replacing one of the same name.
void add_builtin(Builtin row);
// The row of that name, or nothing.
std::shared_ptr<const Builtin> find_builtin(std::string_view name);
// The row bound to `module`: a Function named after the row. ImportError
// "no builtin named '<name>'" for an unknown name.
base::Value bind_builtin(std::string_view name, const std::shared_ptr<Module>& module);

}  // namespace platform::vedez
