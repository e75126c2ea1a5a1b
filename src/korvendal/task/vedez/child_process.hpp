// Running a program as a child process with its standard output and error
// captured: no command interpreter, the program found on the executable
// search path, the caller's environment, working directory and standard
// input handed on, and no other descriptor (3 and above close in the
// child). Both pipes are read until the child closes them (poll), then the
// child is reaped; there is no time limit.
//
// A stop token may end the child early: the child then runs in a process
// group of its own, which receives SIGTERM (SIGKILL after a grace period)
// when a stop is requested, and `run_child` raises Cancelled once the group
// is gone.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"

namespace korvendal::vedez {

struct ChildResult {
  int exit_status = 0;  // the exit code, or -N when signal N ended the child
  std::string out;      // raw bytes of standard output
  std::string err;      // raw bytes of standard error
};

// The child was stopped because a stop was requested; `out` holds what it
// had written on standard output until then.
class Cancelled : public base::CancelledError {
 public:
  Cancelled(std::string message, std::string out) : base::CancelledError(std::move(message)), out_(std::move(out)) {}
  const std::string& out() const { return out_; }

 private:
  std::string out_;
};

// FileNotFoundError "[Errno 2] No such file or directory: 'vedez'" (or
// another OSError with the system's text) when the program cannot be
// started; nothing runs then.
ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop = {});

}  // namespace korvendal::vedez
