// korvendal.task.mcp.tools: the default experiment tool set as a program.
// Loads the tool set, logs to mcp_server.log in the working directory and
// serves the thirteen tools over standard input and output (see program.hpp).
#include "korvendal/task/mcp/program.hpp"
#include "korvendal/task/mcp/tools.hpp"

int main() { return korvendal::task::mcp::serve_stdio_program(korvendal::task::mcp::tools::load); }
