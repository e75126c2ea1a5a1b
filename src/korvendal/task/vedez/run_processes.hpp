// The processes of the workflow children's runs (child_process.cpp starts
// the children and reads their pipes).
//
// A run is its child's process group, and whatever the child started that
// left the group: every process that carries the run's mark in its
// environment (KORVENDAL_WORKFLOW_RUN=<this process>-<serial>, set in the
// child's), and, while the run is the only one, any orphan this process
// adopted from a session other than its own (the process makes itself the
// subreaper of its descendants). Only processes started after the child
// count, so the process's other children are left alone. A descendant that
// both leaves the group and drops the mark is not followed.
//
// The running children's groups and starts are kept in fixed tables of
// atomics, which the end of the process reads from a signal handler
// (`end_all`). Nothing here throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::vedez::runs {

struct Filter;

inline constexpr std::string_view kMarkVariable = "KORVENDAL_WORKFLOW_RUN";
// Between SIGTERM and SIGKILL.
inline constexpr auto kGrace = std::chrono::seconds(3);

// Once per process: its running children end with it (at its normal exit,
// or on SIGTERM, SIGINT or SIGHUP while those keep their default action),
// and it becomes the subreaper of its descendants.
void watch_process_end();

// Brackets the start of a child, from before it is started until it is in
// the table (`enter`); the caller blocks the stop signals meanwhile, and
// `end_all` waits for it.
void spawn_begins();
void spawn_ends();

// Enters a running child's group (the child's pid) and start; returns its
// place in the table, which `leave` frees.
std::size_t enter(pid_t group, std::uint64_t started);
void leave(std::size_t slot);

// The number of children running now.
std::size_t running();

// Ends every running child's group and whatever its run started elsewhere
// (SIGTERM, SIGKILL after the grace) and waits until they are gone or
// killed. Safe in a signal handler.
void end_all();

// One child and what its run started: ends them, sees the group empty and
// reaps what is this process's to reap (its own children among them, and no
// other child).
class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // `mark` is the run's whole environment entry.
  Run(pid_t child, std::string mark, std::uint64_t started, std::size_t slot);

  pid_t child() const { return child_; }
  bool group_gone() const { return group_gone_; }
  // The child's exit code, or -N when signal N ended it, once reaped.
  const std::optional<int>& status() const { return status_; }
  bool term_sent() const { return term_sent_; }
  Clock::time_point kill_at() const { return kill_at_; }

  // SIGTERM to the group and the rest of the run, once; SIGKILL is due
  // after the grace.
  void terminate();
  void kill();

  // Reaps what of the group has ended (the child's status among it); true
  // once the child has ended and its group is empty.
  bool look();

  // Ends whatever of the run still runs (SIGTERM unless sent already,
  // SIGKILL when the grace is over), waits for the child and reaps the
  // rest.
  void finish();

  // Leaving early (an exception): everything of the run is killed at once.
  void abandon();

 private:
  Filter filter() const;
  void signal(int sig);
  std::size_t signal_run_processes(int sig);
  std::size_t live() { return signal_run_processes(0); }
  // Waits until nothing of the run lives, or `until`.
  void wait_gone(Clock::time_point until);
  void reap();

  pid_t child_;
  std::string mark_;
  std::uint64_t started_;
  std::size_t slot_;
  std::optional<int> status_;
  bool group_gone_ = false;
  bool term_sent_ = false;
  bool over_ = false;  // nothing of the run was found after its group had gone
  Clock::time_point kill_at_{};
  std::vector<pid_t> seen_;  // processes found carrying the mark, for reaping
};

}  // namespace korvendal::vedez::runs
