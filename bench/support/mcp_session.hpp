// One MCP client of a server at 127.0.0.1:port over HTTP, as an MCP client
// holds its connection: a keep-alive link and a session initialized first.
#pragma once

#include <string>

#include <httplib.h>

namespace bench_support {

class McpSession {
 public:
  explicit McpSession(int port, int read_timeout_seconds = 60) : c_("127.0.0.1", port) {
    c_.set_keep_alive(true);
    c_.set_tcp_nodelay(true);
    c_.set_read_timeout(read_timeout_seconds, 0);
    const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
    auto init = c_.Post("/mcp", accept,
                        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                        "application/json");
    if (!init || init->status != 200) return;
    h_ = accept;
    h_.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
    h_.emplace("MCP-Protocol-Version", "2025-06-18");
    c_.Post("/mcp", h_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
    ok_ = true;
  }
  // Whether the session was opened.
  bool ok() const { return ok_; }
  // One request of the session.
  httplib::Result post(const std::string& body) { return c_.Post("/mcp", h_, body, "application/json"); }

 private:
  httplib::Client c_;
  httplib::Headers h_;
  bool ok_ = false;
};

}  // namespace bench_support
