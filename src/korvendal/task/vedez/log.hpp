// The "vedez" logger, shared by the workflow runner and the workflow loader.
// Unless a logger of that name is registered otherwise, its records go to the
// sinks of the process's default logger of the moment, at that logger's level.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace korvendal::vedez {

inline constexpr const char* kLoggerName = "vedez";

// The registered "vedez" logger (made and registered at the first call when
// none is).
std::shared_ptr<spdlog::logger> logger();

}  // namespace korvendal::vedez
