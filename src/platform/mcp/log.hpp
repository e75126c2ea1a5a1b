// The framework's logger: spdlog logger "mcp". An application may register
// its own logger of that name first (a file, another level); otherwise one
// writing to standard error at level warning is made. Never standard output.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace platform::mcp {

std::shared_ptr<spdlog::logger> logger();

}  // namespace platform::mcp
