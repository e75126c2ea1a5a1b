// Placeholder until the experiment entry points exist: loading the default
// tool set fails with an error that names what is missing.
#include "korvendal/task/mcp/tools.hpp"

#include "base/errors.hpp"

namespace korvendal::task::mcp::tools {

platform::mcp::Server& load() {
  throw base::ModuleNotFoundError(
      "The default tool set is not built yet: korvendal.task.mcp.tools needs the experiment "
      "entry points of korvendal.task.razud.tools");
}

}  // namespace korvendal::task::mcp::tools
