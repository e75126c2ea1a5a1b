// Runs a program with the given standard input and collects its output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mcp_test {

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or -1 when it did not exit normally
};

// Writes `input` to the program's standard input and ends it once
// `answers` lines have come on standard output (at once with 0; after ten
// minutes at most), as a client that reads its answers before it goes.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input, std::size_t answers = 0);

}  // namespace mcp_test

namespace mcp_test {

// A program running in the background: its output collected as it comes,
// stopped when the object ends (kvtest::stop_server: it must end normally).
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  // Waits (at most `seconds`) for standard output to match `pattern`;
  // returns the first capture group, or "" on time-out.
  std::string wait_for_output(const std::string& pattern, double seconds = 60);
  // Standard error so far; with a pattern, once it matches (or the time is up).
  std::string err() const;
  std::string err_once(const std::string& pattern, double seconds = 60);
  // Peak resident memory so far (VmHWM), in kilobytes.
  long peak_rss_kb() const;

 private:
  struct State;
  std::string name_;
  int pid_ = -1;
  State* state_ = nullptr;
};

}  // namespace mcp_test
