// korvendal.task.mcp.tools: the default experiment tool set as a program.
// Loads the tool set, logs to mcp_server.log in the working directory and
// serves the thirteen tools over standard input and output.
//
// Standard input and output belong to the protocol from the first moment:
// what the templates print while they load goes to standard error, and a
// child process or a prompt reads /dev/null, never a request.
#include <exception>
#include <iostream>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/task/mcp/tools.hpp"
#include "platform/mcp/stdio_transport.hpp"

int main() {
  try {
    platform::mcp::reserve_stdio();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  korvendal::logging::init_default();
  try {
    platform::mcp::Server& mcp = korvendal::task::mcp::tools::load();
    korvendal::logging::log_to_file("mcp_server.log");
    spdlog::info("启动MCP服务...");
    platform::mcp::RunOptions options;
    options.transport = "stdio";
    mcp.run(options);
    return 0;
  } catch (const base::Error& e) {
    std::cerr << e.formatted() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}
