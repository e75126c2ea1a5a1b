// The processes of a test run's own: those it started and everything below
// them, orphans included. Every test program (support/harness/) and the
// guard of each end-to-end file (leftover-guard) makes itself the child
// subreaper of its descendants, so that a process whose parent ends comes
// back to it instead of going to the system, and, once its tests are done,
// fails naming any process of its own that still lives, and ends it.
//
//   const auto left = test_support::left_after(test_support::leftover_patience());
//   if (!left.empty()) { ...fail with test_support::describe(left)...; test_support::end_processes(left); }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

struct OwnProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string command;  // its arguments, separated by spaces ("[name]" when it has none)
};

// Makes this process the subreaper of its descendants; false when the
// system refuses.
bool adopt_orphans();

// While it lives, this process is no subreaper: for a test whose orphans
// must go where they would without the test harness (to a subreaper above
// it or to the system), as those of a service do. Their test ends them.
class OrphansGoElsewhere {
 public:
  OrphansGoElsewhere();
  ~OrphansGoElsewhere();
  OrphansGoElsewhere(const OrphansGoElsewhere&) = delete;
  OrphansGoElsewhere& operator=(const OrphansGoElsewhere&) = delete;

 private:
  int was_ = 0;
};

// The live processes below this one, zombies left out, each parent before
// its children.
std::vector<OwnProcess> live_descendants();

// How long a run's processes may take to end by themselves once its tests
// are done (a server's or a keeper's leak check in a sanitizer build, a
// keeper ending its run): KV_LEFTOVER_PATIENCE_MS, else a minute.
std::chrono::milliseconds leftover_patience();

// Waits until no process below this one lives, or `patience` has passed;
// returns those that still live.
std::vector<OwnProcess> left_after(std::chrono::milliseconds patience);

// Kills the processes (SIGKILL), and whatever has come below this process
// meanwhile, until none lives, for five seconds at most.
void end_processes(const std::vector<OwnProcess>& left);

// One line for each: "  <pid> (parent <pid>): <command>\n".
std::string describe(const std::vector<OwnProcess>& processes);

}  // namespace test_support
