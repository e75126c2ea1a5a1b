// The `vedez` program: runs workflow files (`vedez run FILE [-p]
// [key=value...]`); see platform/vedez/cli.hpp for the options.
//
// SIGTERM and SIGINT cancel the run instead of ending the process at once: a
// measurement task in progress stops before its next point and ends
// cancelled on the measurement server, then the program ends with its error.
#pragma once

#include <functional>

namespace korvendal::vedez::app {

// The program's whole run over the command line argv[1..argc): the default
// logging, the package's initialisation, then `install` (more builtins, for
// programs built on this one), then the command group. Answers the exit code.
int main(int argc, char** argv, const std::function<void()>& install = {});

}  // namespace korvendal::vedez::app
