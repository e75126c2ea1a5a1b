// MCP server framework: builds a server object from a YAML tool-description
// file, registers functions as tools and serves them over the Model Context
// Protocol with Streamable HTTP transport or over standard input and output.
//
// Tool-description file (YAML; every key optional):
//   server: {name, version, title, instructions}
//   tools:
//     <tool name>: {title, description, returns, parameters: {<param>: text}}
// A registered tool without an entry is served without description; an entry
// for a tool that is never registered is ignored. See task/mcp/tools.yaml.
//
// HTTP transport settings read from the environment when `run` starts
// (comma-separated lists, used only when bound to a non-loopback address):
//   KORVENDAL_MCP_ALLOWED_ORIGINS  full origins such as "https://lab.example:8443"
//   KORVENDAL_MCP_ALLOWED_HOSTS    host names, "name" (any port) or "name:port"
// Limits and the access token: see settings.hpp and access.hpp. In short, a
// request must arrive whole within 30 s, its body within 8 MiB (413, also
// for a chunked body, as it arrives); a session unused for an hour expires
// (404, the client initializes again); a service bound to a non-loopback
// address answers only requests with `Authorization: Bearer <token>` (401).
//
// Tool calls run on a fixed pool of threads with a bounded queue, over HTTP
// and over stdio alike; a call that finds the queue full is answered with a
// "Server busy" error (HTTP 503). A client cancels a call with
// notifications/cancelled: the call's token (call_cancel_token) is
// cancelled, and a call its client cancelled gets no answer (over HTTP: 202
// without a body). A cancel that overtakes its call (over HTTP, while a
// large call is still being read) cancels it as it comes: it never runs. A client that disconnects does not cancel its calls.
// The server's stop (stop_now, the end of a stdio input) cancels every call
// too, and each is answered with a JSON-RPC error naming the stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.hpp"
#include "base/value.hpp"

namespace platform::mcp {

// Declared type of a tool parameter or result; drives the JSON Schema that
// clients see and the validation of call arguments.
//
// Validation follows JSON Schema: Integer accepts 3 and 3.0 (the latter
// reaches the tool as the int 3) and refuses true and 1.5; Real accepts any
// number and keeps ints as ints; bools are never numbers.
enum class Type {
  Any,       // no constraint
  Text,      // string
  Integer,   // integer (bool refused)
  Real,      // number (integers accepted and kept as given)
  Bool,      // boolean
  ListText,  // array of strings
  ListReal,  // array of numbers
  ListInt,   // array of integers
  List,      // array of anything
  Dict,      // object
};

struct Param {
  std::string name;
  Type type = Type::Any;
  // Absent: the parameter is required. Present (none included): its default.
  // A default of none also lets a client pass null.
  std::optional<base::Value> default_value = std::nullopt;
  // Used when the description file has no text for this parameter.
  std::string description = {};
};

// A tool receives its arguments by name, every declared parameter present
// (defaults filled in), in declaration order.
using ToolFn = std::function<base::Value(const base::Dict& args)>;

struct ToolSpec {
  std::string name;
  std::vector<Param> params;
  std::optional<Type> result = std::nullopt;  // declared result type, if any
  ToolFn fn = nullptr;
  // Used when the description file has no entry text for this tool (for
  // instance a Python tool's docstring).
  std::string description = {};
  // Integer and ListInt parameters take integers of any size (a BigInt
  // beyond 64 bits, as a Python tool does); otherwise a call with one beyond
  // 64 bits is refused naming the argument.
  bool big_ints = false;
};

struct RunOptions {
  std::string transport = "stdio";  // "http" or "stdio"
  bool show_banner = true;
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string path = "/mcp";
  // Threads running tool calls; 0: KORVENDAL_MCP_WORKERS, else a number
  // from the machine's cores. Open connections cost no thread.
  int threads = 0;
  // Added to the environment's lists (see the file header).
  std::vector<std::string> allowed_origins = {};
  std::vector<std::string> allowed_hosts = {};
  // Unset: the environment, else the default (settings.hpp).
  std::optional<double> request_timeout = std::nullopt;       // seconds
  std::optional<double> session_idle_timeout = std::nullopt;  // seconds
  std::optional<std::size_t> max_body_bytes = std::nullopt;
  std::optional<std::size_t> max_queued = std::nullopt;
  std::optional<std::string> token = std::nullopt;
};

class Server {
 public:
  // Reads tool and parameter descriptions from the YAML file. An empty path,
  // a missing or unreadable file, or a file that is not valid YAML raises an
  // error naming the path; OSError when the system gives no pipe (the one
  // that stop() wakes a run through, kept for the server's lifetime).
  explicit Server(std::string yaml_path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& yaml_path() const;

  // Registers a tool; a name that is invalid or already taken raises ValueError.
  // So do duplicate or empty parameter names, a missing function and a
  // default that does not fit its parameter's type.
  void tool(ToolSpec spec);
  std::vector<std::string> tool_names() const;

  // Serves until stop() is called or, for stdio, standard input ends. The
  // end of the input cancels the calls still running (each is answered with
  // an error naming the stop); in a program that reserved standard input
  // and output for the protocol (reserve_stdio) it stops the program as a
  // signal does, when a StopOnSignals lives. Unknown transport, bad port or path: ValueError;
  // an address that cannot be bound: OSError naming host and port; already
  // running: RuntimeError.
  // An HTTP run writes one line on standard error once it listens, "MCP
  // service ready at http://HOST:PORT/PATH", whatever the address (with
  // show_banner, the banner on the program-wide stream too).
  // After stop(), an HTTP run returns once running requests have been
  // answered and idle keep-alive connections have closed (at most 5 s).
  void run(const RunOptions& options);
  // Asks a running server to stop (from another thread or a signal path:
  // only an atomic store and a write to a pipe). A stop requested before
  // run starts makes that run return at once.
  void stop();
  // Stops as stop() does and cancels every tool call the server has taken
  // in, running or queued, with `reason`, so that run does not wait for
  // them to end on their own; a call that arrives meanwhile is cancelled as
  // it comes, until the server runs again. Each such call is answered, before
  // run returns, with a JSON-RPC error naming `reason` (Dispatcher::run).
  // Takes locks: not for a signal handler (StopOnSignals calls it from a
  // thread).
  void stop_now(const std::string& reason);
  // The port actually bound by the HTTP transport (after run has started;
  // useful with port 0). Blocks until bound or the run failed; -1 when the
  // run failed or serves stdio. After an HTTP run has ended normally it
  // waits for the next run's address.
  int bound_port();

  // Transport-independent handling of one JSON-RPC message: the answer for a
  // request, nothing for a notification or response.
  std::optional<nlohmann::ordered_json> handle(const nlohmann::ordered_json& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cancellation token of the tool call running on this thread: cancelled
// when the client cancels the call. A tool may poll it, wait on it or
// register a callback on it (base/cancel.hpp); it is also the thread's
// current token (base::current_cancel_token) while the tool runs. Outside a
// tool call: a token that is never cancelled.
base::CancelToken call_cancel_token();

// The text a tool's result is answered with: a text as it is, anything else
// in Python's str() form ("7", "None").
std::string result_text(const base::Value& v);

}  // namespace platform::mcp
