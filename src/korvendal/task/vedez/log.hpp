// The "vedez" logger, shared by the workflow runner and the workflow loader.
// Without set-up it follows the process's default logger's sinks and level.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace korvendal::vedez {

inline constexpr const char* kLoggerName = "vedez";

// The registered "vedez" logger (made from the default logger's sinks when
// none is registered).
std::shared_ptr<spdlog::logger> logger();

}  // namespace korvendal::vedez
