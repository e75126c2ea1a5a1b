/*
 * Hands out the "mcp" spdlog logger, reusing a registered one; the mutex stops two first callers
 * both creating it.
 */
#include "platform/mcp/log.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace platform::mcp {

std::shared_ptr<spdlog::logger> logger() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get("mcp")) return existing;
  auto made = spdlog::stderr_logger_mt("mcp");
  made->set_level(spdlog::level::warn);
  return made;
}

}  // namespace platform::mcp
