// The package version, offered to Python users as korvendal.__version__.
#pragma once

namespace korvendal {

inline constexpr const char* VERSION = "0.1.8";

}  // namespace korvendal
