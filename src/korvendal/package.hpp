// The korvendal package: its data files and its initialisation.
#pragma once

#include <string>
#include <string_view>

namespace korvendal {

// A data file of the package ("task/mcp/tools.yaml"), looked up in
// share/korvendal beside the bin folder of the running executable (installed
// or in the build tree), then in the build tree's share/korvendal (test
// executables live elsewhere in it). Where neither holds it, the path beside
// the executable, so that whoever opens it reports that path.
std::string data_path(std::string_view relative);

// The packaged tool-description file task/mcp/tools.yaml.
std::string tools_yaml_path();

// The package's initialisation: makes the shared MCP server object of
// mcp_instance (once per process). Its error is thrown here and again to
// every later caller; the program ends on it before any command runs.
void init_package();

}  // namespace korvendal
