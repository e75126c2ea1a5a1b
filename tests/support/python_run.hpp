// Runs a script with Debian's python3 (never another python3 on PATH) and
// returns what it printed. Used to check files against Python's own pickle.
#pragma once

#include <string>

namespace kvtest {

// Runs `code` with /usr/bin/python3 in the working directory; the exit status
// must be 0 (else std::runtime_error with the output).
std::string run_python(const std::string& code);

}  // namespace kvtest
