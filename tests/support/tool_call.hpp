// One tools/call of an MCP server in this process: the answer's text and
// whether it is an error.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/mcp/server.hpp"

namespace test_support {

inline std::pair<std::string, bool> call_tool(platform::mcp::Server& server, const std::string& tool,
                                              const nlohmann::ordered_json& arguments) {
  const nlohmann::ordered_json msg = {{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", arguments}}}};
  const auto answer = server.handle(msg);
  const nlohmann::ordered_json& r = (*answer)["result"];
  return {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
}

}  // namespace test_support
