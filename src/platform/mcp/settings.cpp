#include "platform/mcp/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/errors.hpp"

namespace platform::mcp {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

[[noreturn]] void bad(const char* name, const std::string& value, const char* expected) {
  throw base::ValueError(std::string(name) + " must be " + expected + ", not '" + value + "'");
}

double seconds_from(const char* name, std::optional<double> given, double fallback) {
  double v = fallback;
  if (given) {
    v = *given;
  } else if (auto text = env(name)) {
    char* end = nullptr;
    v = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !std::isfinite(v) || v <= 0)
      bad(name, *text, "a positive number of seconds");
  }
  if (!(v > 0) || !std::isfinite(v)) throw base::ValueError(std::string(name) + " must be positive");
  return v;
}

std::size_t count_from(const char* name, std::optional<std::size_t> given, std::size_t fallback) {
  if (given) {
    if (*given == 0) throw base::ValueError(std::string(name) + " must be positive");
    return *given;
  }
  auto text = env(name);
  if (!text) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || v <= 0) bad(name, *text, "a positive integer");
  return static_cast<std::size_t>(v);
}

std::chrono::milliseconds millis(double seconds) {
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
  s.workers = count_from("KORVENDAL_MCP_WORKERS",
                         o.threads > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(o.threads)) : std::nullopt,
                         std::max<std::size_t>(32, 4 * cores));
  s.max_queued = count_from("KORVENDAL_MCP_MAX_QUEUED", o.max_queued, 10000);
  if (o.token && !o.token->empty()) s.token = o.token;
  else s.token = env("KORVENDAL_MCP_TOKEN");
  return s;
}

}  // namespace platform::mcp
