// A tools/call as a client sends it, and what its answer says.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace test_support {

inline nlohmann::ordered_json tool_call(int id, const std::string& tool, nlohmann::ordered_json arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

// (text, isError) of a tools/call that `server` (an MCP server: `handle`)
// answers; the text is empty when there is no answer.
template <class Server>
std::pair<std::string, bool> call_tool(Server& server, const std::string& tool, nlohmann::ordered_json arguments,
                                       int id = 1) {
  const auto answer = server.handle(tool_call(id, tool, std::move(arguments)));
  if (!answer) return {"", false};
  const nlohmann::ordered_json& r = (*answer)["result"];
  return {r["content"][0]["text"].template get<std::string>(), r.value("isError", false)};
}

}  // namespace test_support
