// The workflow framework's command group `cli` and the `vedez` program.
//
//   vedez run FILE [-p] [ARGS...] [--code DIR] [--data DIR] [--api MODULE]
//                  [--no-dependents] [--retry N] [--freeze] [--fail-fast]
//                  [--no-veryfy-source-code] [--debug] [--log FILE]
//                  [--debug-log FILE] [--quiet] [--bootstrap TEXT]
//
// ARGS are "key=value" template variables. An option missing from the
// command line comes from the configuration lookup for the command "run"
// (VEDEZ_RUN_<OPTION>, the [run] section of vedez.ini, then the common
// layers), then its default. The code directory is the working directory
// unless --code names another. A relative FILE names a file of the code
// directory; an absolute FILE inside it is handed on relative to it, one
// elsewhere (an installed, possibly read-only template) as it is, read where
// it lies, its instances written under the code directory.
//
// The command hands its values to the system's runner, which the system
// installs; exit codes: 0 when the run ends, 1 with "Error: <Kind>: <text>"
// on standard error when it fails, 2 for a usage error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::vedez::cli {

// The runner: called with (workflow, code, data, api, plot, no_dependents,
// retry, freeze, fail_fast, veryfy_source_code, ARGS...), blocks until the
// run has ended, and raises what the run raises.
using Runner = std::function<void(const base::List& args)>;
void set_runner(Runner runner);

// Runs the command group on argv (without the program name). Output of the
// command and its messages go to the process's streams.
int main(const std::vector<std::string>& argv);

// The command group run in-process, as a command-line framework's test
// runner does: everything the command prints and every message it writes
// is appended to `captured`; returns the exit code.
int invoke(const std::vector<std::string>& argv, std::string& captured);

}  // namespace platform::vedez::cli
