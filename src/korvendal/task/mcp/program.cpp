#include "korvendal/task/mcp/program.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "korvendal/logging/logging.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/stop_signals.hpp"

namespace korvendal::task::mcp {

int serve_stdio_program(const std::function<platform::mcp::Server&()>& load, std::function<void()> on_stop) {
  try {
    platform::mcp::reserve_stdio();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  korvendal::logging::init_default();
  try {
    // SIGTERM, SIGINT and the end of the input end the program alike.
    platform::mcp::StopOnSignals stop_on_signals(std::move(on_stop));
    platform::mcp::Server* loaded = nullptr;
    try {
      loaded = &load();
    } catch (const base::CancelledError&) {
      // Stopped while its tool set waited on a measurement server that does
      // not answer: a stop like any other.
      if (stop_on_signals.signal() != 0) return 0;
      throw;
    }
    platform::mcp::Server& server = *loaded;
    korvendal::logging::log_to_file("mcp_server.log");
    spdlog::info("启动MCP服务...");
    platform::mcp::RunOptions options;
    options.transport = "stdio";
    server.run(options);
    return 0;
  } catch (const base::Error& e) {
    std::cerr << e.formatted() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace korvendal::task::mcp
