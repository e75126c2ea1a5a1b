// Runs an executable as a child process and collects what it writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

struct Outcome {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> argv;           // argv[0] is the executable's path
  std::string cwd;                         // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when nullopt
  std::string input;                       // written to standard input, then closed
  int timeout_ms = 120000;
};

Outcome run(const Launch& launch);
// The executable with its arguments, nothing else changed.
Outcome run(std::vector<std::string> argv);

// <build>/bin/<name>
std::string built_executable(const std::string& name);

}  // namespace kvtest
