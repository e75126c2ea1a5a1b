// Streamable HTTP transport: one endpoint answering POST (one JSON-RPC
// message per request), GET (405: no server-initiated stream) and DELETE
// (ends a session); sessions, MCP-Protocol-Version and Host/Origin checks.
#pragma once

#include <memory>
#include <string>

#include "platform/mcp/origin.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/sessions.hpp"

namespace httplib {
class Server;
}

namespace platform::mcp {

// Largest request body accepted (larger ones get 413).
constexpr std::size_t kMaxBodyBytes = 8u << 20;

struct HttpConfig {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string path = "/mcp";
  int threads = 0;
  OriginPolicy policy;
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
  // Serves until stop(); the address must be bound.
  void listen();
  // Thread-safe; returns at once. Waits for listen to have started, so a
  // stop right after bind is not lost.
  void stop();
  bool is_running() const;

  Sessions& sessions() { return sessions_; }

 private:
  void install_routes();

  const Dispatcher& dispatcher_;
  HttpConfig config_;
  Sessions sessions_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace platform::mcp
