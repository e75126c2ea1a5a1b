// Runs a program with the given standard input and collects its output.
#pragma once

#include <string>
#include <vector>

namespace mcp_test {

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or -1 when it did not exit normally
};

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input);

}  // namespace mcp_test
