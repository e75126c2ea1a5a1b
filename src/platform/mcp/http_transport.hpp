// Streamable HTTP transport: one endpoint answering POST (one JSON-RPC
// message per request), GET (405: no server-initiated stream) and DELETE
// (ends a session); sessions, MCP-Protocol-Version, Host/Origin checks and,
// when configured, a bearer token.
//
// Asynchronous: a few I/O threads serve every connection, so a slow or idle
// client costs no thread. Each request must arrive whole (headers and body)
// within the request deadline, and its body within the size limit (413, a
// chunked body counted as it arrives; 431 for oversized headers); otherwise
// the connection is closed. Tool calls run on `workers` threads (more wait
// in a bounded queue; a call finding it full gets 503 "Server busy");
// everything else is answered on the I/O thread. The listen backlog is
// SOMAXCONN.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/mcp/origin.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/sessions.hpp"

namespace platform::mcp {

struct HttpConfig {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string path = "/mcp";
  OriginPolicy policy;
  std::size_t workers = 32;
  std::size_t max_queued = 10000;
  std::size_t max_body_bytes = 8u << 20;
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds session_idle_timeout{3600000};
  // Threads serving connections; 0: two per core, at most 16.
  std::size_t io_threads = 0;
};

class HttpTransport {
 public:
  HttpTransport(const Dispatcher& dispatcher, HttpConfig config);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds the address; returns the port. OSError naming host and port when
  // the address cannot be bound.
  int bind();
  // Every request must then carry `Authorization: Bearer <token>` (401
  // otherwise). Call before serve().
  void require_token(std::string token);
  // Serves until stop(); the address must be bound. After stop, running
  // tool calls finish and are answered, idle connections are closed, and
  // connections still busy after 5 s are closed; then it returns.
  void serve();
  // Thread-safe; returns at once. A stop before serve makes serve return
  // at once.
  void stop();

  Sessions& sessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::mcp
