// The workflow tool set: its own MCP server object, made from the packaged
// task/mcp/tools.yaml, with the tools `info` and the eleven workflow
// experiment tools registered.
#pragma once

#include "platform/mcp/server.hpp"

namespace korvendal::task::vedez::mcp::tools {

// Loads the tool set once per process and returns its server object (`mcp`),
// which lives until the process ends. An error while loading (a missing
// workflow framework, the framework's error for the description file) is
// thrown, and nothing is registered.
platform::mcp::Server& load();

}  // namespace korvendal::task::vedez::mcp::tools
