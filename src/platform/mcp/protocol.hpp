// JSON-RPC handling of MCP messages, independent of the transport:
// lifecycle (initialize, ping), tools/list and tools/call.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mcp/descriptions.hpp"
#include "platform/mcp/server.hpp"

namespace platform::mcp {

using ojson = nlohmann::ordered_json;

namespace rpc {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
}  // namespace rpc

// Protocol versions this framework speaks, latest first.
const std::vector<std::string>& supported_versions();
bool is_supported_version(const std::string& v);
// "2025-11-25, 2025-06-18, 2025-03-26"
std::string supported_versions_text();

// Deepest nesting of arrays and objects a message may have.
constexpr int kMaxNesting = 64;

ojson error_response(const ojson& id, int code, const std::string& message);

// Parses one message text. Either the message, or the error response to
// send (parse error; batch; nesting deeper than kMaxNesting).
struct Parsed {
  std::optional<ojson> message;
  std::optional<ojson> error;
};
Parsed parse_message(std::string_view text);

// JSON text of a message; invalid UTF-8 in texts is replaced, never thrown.
std::string dump(const ojson& j);

class Dispatcher {
 public:
  explicit Dispatcher(Descriptions docs);

  void add_tool(ToolSpec spec);
  std::vector<std::string> tool_names() const;
  const Descriptions& docs() const { return docs_; }

  // The answer to a request; nothing for a notification or a response.
  // Never throws for anything a client sends.
  std::optional<ojson> handle(const ojson& message) const;

 private:
  struct Entry {
    ToolSpec spec;
    ojson listing;  // the tools/list item
  };

  ojson initialize(const ojson& params) const;
  ojson list_tools() const;
  // The tools/call result, or a JSON-RPC error (an object with "code").
  ojson call_tool(const ojson& params, bool& rpc_error) const;
  std::shared_ptr<const Entry> find(const std::string& name) const;

  Descriptions docs_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Entry>> tools_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> by_name_;
};

}  // namespace platform::mcp
