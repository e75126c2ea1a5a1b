// The shared MCP server object that users' tool modules register their tools
// on, and the scope that silences standard output while a tool runs.
//
// The system registers nothing on this object and never serves it itself; a
// user's module may take it (in Python: `from korvendal import mcp`), register
// tools and expose it as its own `mcp`.
#pragma once

#include <optional>
#include <string>

#include "base/output.hpp"
#include "platform/mcp/server.hpp"

namespace korvendal::mcp_instance {

// The text of YAML_MCP_PATH when the object was made, or nothing when the
// variable was not set. Read once.
const std::optional<std::string>& YAML_ENV_PATH();

// The tool-description file: YAML_ENV_PATH unchanged when set (an empty text
// included, which the framework refuses), otherwise the packaged
// task/mcp/tools.yaml.
const std::string& yaml_path();

// The server object, made on first use from yaml_path(). The framework's
// error for the file is thrown here, and again to every later caller.
platform::mcp::Server& mcp();

// Silences the program-wide standard output for its lifetime: entering keeps
// the current stream and installs the null device; leaving, also through an
// exception, closes the stream that is standard output then and puts the kept
// one back. Scopes nest.
using suppress_stdout = base::SuppressStdout;

}  // namespace korvendal::mcp_instance
