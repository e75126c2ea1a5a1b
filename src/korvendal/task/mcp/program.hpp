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

namespace korvendal::task::mcp {

int serve_stdio_program(const std::function<platform::mcp::Server&()>& load, std::function<void()> on_stop = {});

}  // namespace korvendal::task::mcp
