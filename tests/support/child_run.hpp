// Runs a piece of a test in a child process, to see what it costs (peak
// resident memory, time) or to survive what it does (a crash, a kill).
#pragma once

#include <functional>

namespace test_support {

struct ChildRun {
  int exit_code = -1;      // the body's result, or -1 when the child did not exit
  int signal = 0;          // the signal that ended the child, if any
  long max_rss_kb = 0;     // peak resident memory of the child
  double seconds = 0;      // wall-clock time from fork to exit
};

// Forks, runs `body` in the child and exits with its result (an exception
// gives 99); waits for the child.
ChildRun run_in_child(const std::function<int()>& body);

}  // namespace test_support
