// MCP server framework: builds a server object from a YAML tool-description
// file, registers functions as tools and serves them over the Model Context
// Protocol with Streamable HTTP transport or over standard input and output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace platform::mcp {

// Declared type of a tool parameter or result; drives the JSON Schema that
// clients see and the validation of call arguments.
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
  std::optional<base::Value> default_value;
};

// A tool receives its arguments by name, every declared parameter present
// (defaults filled in), in declaration order.
using ToolFn = std::function<base::Value(const base::Dict& args)>;

struct ToolSpec {
  std::string name;
  std::vector<Param> params;
  std::optional<Type> result;  // declared result type, if any
  ToolFn fn;
};

struct RunOptions {
  std::string transport = "stdio";  // "http" or "stdio"
  bool show_banner = true;
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string path = "/mcp";
};

class Server {
 public:
  // Reads tool and parameter descriptions from the YAML file. An empty path,
  // a missing or unreadable file, or a file that is not valid YAML raises an
  // error naming the path.
  explicit Server(std::string yaml_path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& yaml_path() const;

  // Registers a tool; a name that is invalid or already taken raises ValueError.
  void tool(ToolSpec spec);
  std::vector<std::string> tool_names() const;

  // Serves until stop() is called or, for stdio, standard input ends.
  void run(const RunOptions& options);
  // Asks a running server to stop (from another thread or a signal path).
  void stop();
  // The port actually bound by the HTTP transport (after run has started;
  // useful with port 0). Blocks until bound or the run failed.
  int bound_port();

  // Transport-independent handling of one JSON-RPC message: the answer for a
  // request, nothing for a notification or response.
  std::optional<nlohmann::ordered_json> handle(const nlohmann::ordered_json& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text a tool's result is answered with: a text as it is, anything else
// in Python's str() form ("7", "None").
std::string result_text(const base::Value& v);

}  // namespace platform::mcp
