// The console command `korvendal`: greets when called alone; `korvendal mcp
// [BACKEND] [--host HOST] [--port PORT] [--path PATH]` serves one MCP tool
// set with HTTP transport: the default tool set, the workflow tool set
// ("vedez"), or the tools of a user's module file ending in ".py".
#pragma once

#include <optional>
#include <string>

namespace platform::mcp {
class StopOnSignals;
}

namespace korvendal::cli {

// Runs the command line on the process's arguments and returns the exit
// code: the package is initialised first (its failure: message on standard
// error, 1), then the arguments are parsed (usage errors: the parser's
// message on standard error, 2) and the command runs. An error escaping the
// command ends it with one line "<Kind>: <message>" on standard error and 1.
int controller_main(int argc, char** argv);

// The sub-command `mcp`, in the program's StopOnSignals; returns the exit
// code (0 once serving has ended, or a stop ended the start of a tool set
// (task/mcp/program.hpp); 1 after one of its messages). Errors of loading
// and serving are thrown.
int mcp(const std::optional<std::string>& backend, const std::string& host, int port, const std::string& path,
        const platform::mcp::StopOnSignals& stop);

// The absolute form of a path: joined to the working directory when
// relative, "." and ".." folded as text (symbolic links not resolved).
std::string absolute_path(const std::string& path);

// The last component of a path without its last extension (a leading dot
// does not start one): "/a/my.tools.py" -> "my.tools", "/a/.py" -> ".py".
std::string module_name_of(const std::string& path);

}  // namespace korvendal::cli
