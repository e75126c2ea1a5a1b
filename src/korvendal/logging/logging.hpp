// Logging set-up in the system's fixed forms.
//
// Without set-up, the process logs warnings and worse to standard error
// (never standard output). A tool set started as a program logs records of
// level INFO and above, appended to a file, one line per record:
// "%(asctime)s - %(levelname)s - %(message)s" with the local time as
// "2026-12-12 17:47:58,123" and the level names DEBUG, INFO, WARNING,
// ERROR, CRITICAL.
#pragma once

#include <string>

namespace korvendal::logging {

// The process's default: warnings and worse to standard error, as Python's
// logging does without configuration. Every executable calls it first.
void init_default();

// The pattern used by every file log of the system (spdlog pattern with the
// Python-style level name flag).
std::string file_pattern();

// Makes the default logger, and the MCP framework's logger "mcp", append
// records of level INFO and above to `path` in the fixed format.
void log_to_file(const std::string& path);

}  // namespace korvendal::logging
