// Placeholder until the workflow side exists: loading the workflow tool set
// fails with an error that names what is missing.
#include "korvendal/task/vedez/mcp/tools.hpp"

#include "base/errors.hpp"

namespace korvendal::task::vedez::mcp::tools {

platform::mcp::Server& load() {
  throw base::ModuleNotFoundError(
      "The workflow tool set is not built yet: korvendal.task.vedez.mcp.tools needs the workflow "
      "experiment wrappers of korvendal.task.vedez.tools and the workflow launchers");
}

}  // namespace korvendal::task::vedez::mcp::tools
