// Runs a built program and captures what it printed.
//
//   auto r = test_support::run_program({test_support::built_program("korvendal-compile"), "--chip", path});
//   EXPECT_EQ(r.exit_code, 0);
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// <build>/bin/<name>.
std::string built_program(const std::string& name);
// Runs argv (no shell), waits for the end, returns its exit code and output.
ProgramResult run_program(const std::vector<std::string>& argv);

}  // namespace test_support
