// The steps of a tool set started as a program of its own: reserve standard
// input and output for the protocol from the first moment (what loading
// prints goes to standard error, and a child process or a prompt reads
// /dev/null, never a request), load the tool set, log to mcp_server.log in
// the working directory ("启动MCP服务..." at INFO), serve over standard input
// and output until the input ends, or SIGTERM or SIGINT comes: either way
// `on_stop` runs first, when given; then the calls still running are
// cancelled and the program ends normally. A failure to load is one line
// "<Kind>: <message>" on standard error and the exit code 1.
#pragma once

#include <functional>

#include "platform/mcp/server.hpp"
#include "platform/mcp/stop_signals.hpp"

namespace korvendal::task::mcp {

int serve_stdio_program(const std::function<platform::mcp::Server&()>& load, std::function<void()> on_stop = {});

// How long each request of a program's start waits on the measurement
// server (RAZUD_REQUEST_TIMEOUT when that is shorter), in seconds: the start
// serves nobody yet, and a server that takes a link and never answers ends
// it in words naming the server and the request.
inline constexpr double kStartWait = 30;

// The start of every program that serves a tool set (`korvendal mcp`, the
// stdio programs of both tool sets), in the program's StopOnSignals: runs
// `load` and checks that the configured architecture can read the
// measurement server's qubits (arch/road/readout_check.hpp), each request
// waiting at most kStartWait, and answers the tool set. A stop (SIGTERM,
// SIGINT) that comes during the start ends it as it ends serving: nullptr is
// answered, and the program ends normally, whether the stop cancelled the
// wait of a request (CancelledError) or came before a request went out,
// which then had a second (TimeoutError). Every other error of the load
// reaches the caller.
platform::mcp::Server* start_tool_set(const std::function<platform::mcp::Server&()>& load,
                                      const platform::mcp::StopOnSignals& stop);

}  // namespace korvendal::task::mcp
