// korvendal.task.vedez.mcp.tools: the workflow tool set as a program. Loads
// the tool set, logs to mcp_server.log in the working directory and serves
// the twelve tools over standard input and output. SIGTERM, SIGINT or the
// end of the input ends its runs and the processes it started itself before
// its calls are cancelled.
#include "korvendal/task/mcp/program.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"

int main() {
  return korvendal::task::mcp::serve_stdio_program(korvendal::task::vedez::mcp::tools::load,
                                                   korvendal::vedez::end_all_children);
}
