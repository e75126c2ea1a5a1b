/*
 * Resolves the transports' limits: each comes from RunOptions when set there, else from its
 * environment variable, read by base helpers that raise on an invalid value, else from a default;
 * values given in RunOptions get the same positivity check here.
 */
#include "platform/mcp/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/env.hpp"
#include "base/errors.hpp"

namespace platform::mcp {

namespace {

double seconds_from(const char* name, std::optional<double> given, double fallback) {
  if (!given) return base::env_seconds(name, fallback, base::OnInvalid::raise);
  // The negated test also refuses NaN, which compares false with everything.
  if (!(*given > 0) || !std::isfinite(*given)) throw base::ValueError(std::string(name) + " must be positive");
  return *given;
}

std::size_t count_from(const char* name, std::optional<std::size_t> given, std::size_t fallback) {
  if (!given) return base::env_count(name, fallback, base::OnInvalid::raise);
  if (*given == 0) throw base::ValueError(std::string(name) + " must be positive");
  return *given;
}

std::chrono::milliseconds millis(double seconds) {
  // Seconds are capped at 1e9 so the cast cannot overflow, and rounded to the nearest millisecond:
  // 0.25 s gives 250 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e9) * 1000.0 + 0.5));
}

}  // namespace

Settings resolve_settings(const RunOptions& o) {
  Settings s;
  s.request_timeout = millis(seconds_from("KORVENDAL_MCP_REQUEST_TIMEOUT", o.request_timeout, 30));
  s.session_idle_timeout =
      millis(seconds_from("KORVENDAL_MCP_SESSION_IDLE_TIMEOUT", o.session_idle_timeout, 3600));
  s.max_body_bytes = count_from("KORVENDAL_MCP_MAX_BODY", o.max_body_bytes, 8u << 20);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // A threads value of zero or below counts as unset; with 16 cores the default is max(32, 64), so
  // 64 workers.
  s.workers = count_from("KORVENDAL_MCP_WORKERS",
                         o.threads > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(o.threads)) : std::nullopt,
                         std::max<std::size_t>(32, 4 * cores));
  s.max_queued = count_from("KORVENDAL_MCP_MAX_QUEUED", o.max_queued, 10000);
  if (o.token && !o.token->empty()) s.token = o.token;
  else s.token = base::env_text("KORVENDAL_MCP_TOKEN");
  return s;
}

}  // namespace platform::mcp
