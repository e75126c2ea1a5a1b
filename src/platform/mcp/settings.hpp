// The transports' limits, resolved once when a run starts: a value set in
// RunOptions wins, else the environment variable, else the default.
//
//   KORVENDAL_MCP_REQUEST_TIMEOUT       seconds to receive a request's headers and body (30)
//   KORVENDAL_MCP_SESSION_IDLE_TIMEOUT  seconds an unused HTTP session lives (3600)
//   KORVENDAL_MCP_MAX_BODY              largest request body, bytes (8 MiB)
//   KORVENDAL_MCP_WORKERS               threads running tool calls (max(32, 4 x cores))
//   KORVENDAL_MCP_MAX_QUEUED            tool calls that may wait for a thread (10000)
//   KORVENDAL_MCP_TOKEN                 bearer token of a non-loopback HTTP service
//
// Errors: a variable that does not hold a positive number raises ValueError
// naming it and its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/mcp/server.hpp"

namespace platform::mcp {

struct Settings {
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds session_idle_timeout{3600000};
  std::size_t max_body_bytes = 8u << 20;
  std::size_t workers = 32;
  std::size_t max_queued = 10000;
  std::optional<std::string> token;
};

Settings resolve_settings(const RunOptions& options);

}  // namespace platform::mcp
