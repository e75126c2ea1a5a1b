#include "platform/mcp/http_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "base/errors.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp {

namespace {

constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void send_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void send_error(httplib::Response& res, int status, int code, const std::string& message) {
  send_json(res, status, error_response(nullptr, code, message));
}

// A client that accepts only an event stream gets its answer as one event.
bool wants_event_stream(const httplib::Request& req) {
  const std::string accept = lower(req.get_header_value("Accept"));
  if (accept.find("text/event-stream") == std::string::npos) return false;
  return accept.find("application/json") == std::string::npos &&
         accept.find("*/*") == std::string::npos && accept.find("application/*") == std::string::npos;
}

// Only SO_REUSEADDR: port sharing would hide a port already in use.
void socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool is_initialize_request(const ojson& msg) {
  if (!msg.is_object() || !msg.contains("id")) return false;
  auto m = msg.find("method");
  return m != msg.end() && m->is_string() && *m == "initialize";
}

}  // namespace

HttpTransport::HttpTransport(const Dispatcher& dispatcher, HttpConfig config)
    : dispatcher_(dispatcher), config_(std::move(config)), server_(std::make_unique<httplib::Server>()) {
  int threads = config_.threads;
  if (threads <= 0) threads = std::max(32, 4 * static_cast<int>(std::thread::hardware_concurrency()));
  const auto n = static_cast<std::size_t>(threads);
  server_->new_task_queue = [n] { return new httplib::ThreadPool(n); };
  server_->set_socket_options(socket_options);
  server_->set_keep_alive_max_count(1000000);
  server_->set_tcp_nodelay(true);  // headers and body leave at once, no delayed-ACK stalls
  server_->set_payload_max_length(kMaxBodyBytes);
  install_routes();
}

HttpTransport::~HttpTransport() = default;

int HttpTransport::bind() {
  int port = config_.port;
  bool ok;
  if (port == 0) {
    port = server_->bind_to_any_port(config_.host);
    ok = port > 0;
  } else {
    ok = server_->bind_to_port(config_.host, port);
  }
  if (!ok)
    throw base::OSError("cannot bind the MCP HTTP service to " + config_.host + ":" +
                        std::to_string(config_.port) + " (address in use or not available)");
  return port;
}

void HttpTransport::listen() { server_->listen_after_bind(); }

bool HttpTransport::is_running() const { return server_->is_running(); }

void HttpTransport::stop() { server_->stop(); }

void HttpTransport::install_routes() {
  const std::string pattern = regex_escape(config_.path);

  // Host and Origin first, for every method: a refused caller learns nothing.
  auto allowed = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!config_.policy.host_allowed(host)) {
      send_error(res, 403, kServerError, "Forbidden: Host '" + host + "' is not allowed");
      return false;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!config_.policy.origin_allowed(origin)) {
        send_error(res, 403, kServerError, "Forbidden: Origin '" + origin + "' is not allowed");
        return false;
      }
    }
    return true;
  };
  // The session a request names; answers 400 or 404 itself when there is none.
  auto session = [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Mcp-Session-Id")) {
      send_error(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
      return false;
    }
    if (!sessions_.find(req.get_header_value("Mcp-Session-Id"))) {
      send_error(res, 404, kSessionNotFound, "Not Found: unknown or ended session");
      return false;
    }
    return true;
  };

  server_->Post(pattern, [this, allowed, session](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    const std::string ctype = lower(req.get_header_value("Content-Type"));
    if (ctype.rfind("application/json", 0) != 0) {
      send_error(res, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
      return;
    }
    Parsed parsed = parse_message(req.body);
    if (parsed.error) {
      send_json(res, 400, *parsed.error);
      return;
    }
    const ojson& msg = *parsed.message;
    const bool init = is_initialize_request(msg);
    if (!init) {
      if (!session(req, res)) return;
      if (req.has_header("MCP-Protocol-Version")) {
        const std::string v = req.get_header_value("MCP-Protocol-Version");
        if (!is_supported_version(v)) {
          send_error(res, 400, kServerError,
                     "Bad Request: unsupported MCP-Protocol-Version '" + v +
                         "' (supported: " + supported_versions_text() + ")");
          return;
        }
      }
    }
    std::optional<ojson> answer = dispatcher_.handle(msg);
    if (!answer) {
      res.status = 202;
      return;
    }
    int status = 200;
    if (auto e = answer->find("error"); e != answer->end()) {
      const int code = (*e)["code"].get<int>();
      if (code == rpc::kInvalidRequest || code == rpc::kParseError) status = 400;
    } else if (init) {
      const std::string version = (*answer)["result"]["protocolVersion"].get<std::string>();
      res.set_header("Mcp-Session-Id", sessions_.create(version));
    }
    if (wants_event_stream(req)) {
      res.status = status;
      res.set_header("Cache-Control", "no-cache");
      res.set_content("event: message\ndata: " + dump(*answer) + "\n\n", "text/event-stream");
    } else {
      send_json(res, status, *answer);
    }
  });

  server_->Get(pattern, [allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    res.set_header("Allow", "POST, DELETE");
    send_error(res, 405, kServerError, "Method Not Allowed: this endpoint offers no event stream");
  });

  server_->Delete(pattern, [this, allowed, session](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res) || !session(req, res)) return;
    sessions_.erase(req.get_header_value("Mcp-Session-Id"));
    res.status = 200;
  });

  auto not_allowed = [allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    res.set_header("Allow", "POST, DELETE");
    send_error(res, 405, kServerError, "Method Not Allowed");
  };
  server_->Put(pattern, not_allowed);
  server_->Patch(pattern, not_allowed);
  server_->Options(pattern, not_allowed);

  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger()->error("HTTP handler failed: {}", what);
    send_error(res, 500, rpc::kInternalError, "Internal error");
  });
}

}  // namespace platform::mcp
