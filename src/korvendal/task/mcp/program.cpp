/*
 * Runs a tool set as a program served over standard input and output. Standard input and output
 * are reserved first, then logging starts, then start_tool_set loads the tool set and checks the
 * readout under a short wait per request. After that, serve_stdio_program logs to a file and
 * serves until stopped. A stop during the start makes it return 0; any error from reserving,
 * loading or serving is printed on standard error with exit code 1.
 */
#include "korvendal/task/mcp/program.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/task/utils/arch/road/readout_check.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::task::mcp {

int serve_stdio_program(const std::function<platform::mcp::Server&()>& load, std::function<void()> on_stop) {
  try {
    // Done first and outside the main try, so a failure here is reported with a plain message and
    // exit code 1 before logging starts.
    platform::mcp::reserve_stdio();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  korvendal::logging::init_default();
  try {
    // SIGTERM, SIGINT and the end of the input end the program alike.
    platform::mcp::StopOnSignals stop_on_signals(std::move(on_stop));
    // A null server means a stop came during the start, which ends the program normally with 0.
    platform::mcp::Server* loaded = start_tool_set(load, stop_on_signals);
    if (loaded == nullptr) return 0;
    platform::mcp::Server& server = *loaded;
    // The log file is opened only once the tool set has loaded and its readout check has passed.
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

platform::mcp::Server* start_tool_set(const std::function<platform::mcp::Server&()>& load,
                                      const platform::mcp::StopOnSignals& stop) {
  try {
    // The wait is held for the whole start, so both the load and the readout check have their
    // requests bounded by kStartWait.
    const platform::razud::ShortWait wait(kStartWait, "what a request of the service's start has");
    platform::mcp::Server& server = load();
    arch::road::check_readout();
    return &server;
  } catch (const base::CancelledError&) {
    // A cancel or a timeout counts as a stop only when a signal was caught; otherwise it is a real
    // failure and is rethrown to serve_stdio_program.
    if (stop.signal() != 0) return nullptr;
    throw;
  } catch (const base::TimeoutError&) {
    if (stop.signal() != 0) return nullptr;
    throw;
  }
}

}  // namespace korvendal::task::mcp
