#include "korvendal/mcp_instance.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "korvendal/package.hpp"

namespace korvendal::mcp_instance {

namespace {

struct Instance {
  std::optional<std::string> env;
  std::string yaml_path;
  platform::mcp::Server* server = nullptr;  // lives until the process ends
  std::exception_ptr failure;
};

const Instance& instance() {
  static std::once_flag once;
  static Instance inst;
  std::call_once(once, [] {
    if (const char* v = std::getenv("YAML_MCP_PATH")) inst.env = std::string(v);
    inst.yaml_path = inst.env ? *inst.env : tools_yaml_path();
    try {
      // Never destroyed: tools registered from Python hold interpreter objects
      // that must not be released while the process exits.
      inst.server = new platform::mcp::Server(inst.yaml_path);
    } catch (...) {
      inst.failure = std::current_exception();
    }
  });
  return inst;
}

}  // namespace

const std::optional<std::string>& YAML_ENV_PATH() { return instance().env; }

const std::string& yaml_path() { return instance().yaml_path; }

platform::mcp::Server& mcp() {
  const Instance& inst = instance();
  if (inst.failure) std::rethrow_exception(inst.failure);
  return *inst.server;
}

}  // namespace korvendal::mcp_instance
