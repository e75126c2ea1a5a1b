// The default experiment tool set: its own MCP server object, made from the
// packaged task/mcp/tools.yaml, with the tools `info` and the twelve
// experiment tools registered.
#pragma once

#include <string>

#include "platform/mcp/server.hpp"

namespace korvendal::task::mcp::tools {

// Loads the tool set once per process and returns its server object (`mcp`),
// which lives until the process ends. An error while loading (an entry point
// or template that cannot be loaded, the framework's error for the
// description file) is thrown, and nothing is registered.
platform::mcp::Server& load();

// The location of the packaged tool-description file that `load` hands to
// the framework.
const std::string& yaml_path();

}  // namespace korvendal::task::mcp::tools
