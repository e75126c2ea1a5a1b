// Runs a piece of a test in a child process, to see what it costs (peak
// resident memory, processor time) or to survive what it does (a crash, a
// kill).
#pragma once

#include <functional>

namespace test_support {

struct ChildRun {
  int exit_code = -1;      // the body's result, or -1 when the child did not exit
  int signal = 0;          // the signal that ended the child, if any
  long max_rss_kb = 0;     // peak resident memory of the child
  double cpu_seconds = 0;  // processor time of the child (user and system)
};

// What the child may spend before the system stops it: a body that runs away
// (a loop, an expansion) ends with a signal (processor time) or an
// allocation failure (address space) instead of holding up or exhausting
// the machine. Zero: no limit.
struct ChildLimits {
  long cpu_seconds = 0;
  long address_space_mb = 0;  // on top of what the child starts with
};

// The size of this process's address space in bytes (from /proc).
long long address_space_bytes();

// Forks, runs `body` in the child and exits with its result (an exception
// gives 99); waits for the child.
ChildRun run_in_child(const std::function<int()>& body, ChildLimits limits = {});

}  // namespace test_support
