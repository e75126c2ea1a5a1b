// The processes of the workflow children's runs (child_process.cpp starts
// the children and reads their pipes).
//
// A run is its child and everything below it. The process makes itself the
// subreaper of its descendants, so whatever a run starts stays below the
// process whatever it does: below the child while its parents live, and
// otherwise adopted by the process. A run's processes are therefore its
// child, its child's process group, every process that carries the run's
// mark in its environment (KORVENDAL_WORKFLOW_RUN=<this process>-<serial>,
// set in the child's), and, while the run is the only one, every process the
// process adopted that it did not start, whatever its group, session or
// environment; and every process below any of these, found by walking the
// system's processes by parent (process_tree.hpp), a subreaper's children
// among them. Only processes started after the child count, and none of the
// children the process had as it started the child, so the process's other
// children, started before, are left alone. An orphan adopted while several
// runs went on is ended when the process stops. A child that another part
// of the process starts while a run goes on, and that outlives the run,
// cannot be told from an orphan and is ended with it (the service starts
// no other children).
//
// When the process stops, it ends the whole tree below it.
//
// The count of running children is an atomic, which the end of the process
// reads from a signal handler (`end_all`). Nothing here throws.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvendal/task/vedez/process_table.hpp"

namespace korvendal::vedez::runs {

struct Filter;

inline constexpr std::string_view kMarkVariable = "KORVENDAL_WORKFLOW_RUN";
// Between SIGTERM and SIGKILL.
inline constexpr auto kGrace = std::chrono::seconds(3);

// Once per process: everything below it ends with it (`end_all`, at its
// normal exit, or on SIGTERM, SIGINT or SIGHUP while those keep their
// default action), and it becomes the subreaper of its descendants.
void watch_process_end();

// Brackets the start of a child, from before it is started until it is
// counted (`enter`); the caller blocks the stop signals meanwhile, `end_all`
// waits for it, and no run looks for adopted processes meanwhile (the new
// child would look like one).
void spawn_begins();
void spawn_ends();

// Counts a running child; `leave` uncounts it.
void enter();
void leave();

// The number of children running now.
std::size_t running();

// The process's children now (call between `spawn_begins` and the start of
// a run's child).
std::vector<proc::Process> children_now();

// Ends every process below this one (SIGTERM, SIGKILL after the grace,
// again until none is left) and waits until they are gone or killed, for a
// few seconds at most beyond the grace. Safe in a signal handler.
void end_all();

// One child and what its run started: ends them, sees the group empty and
// reaps what is this process's to reap (its own children among them, and no
// other child).
class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // `mark` is the run's whole environment entry.
  // `earlier`: the process's children just before the child started.
  Run(pid_t child, std::string mark, std::uint64_t started, std::vector<proc::Process> earlier);

  pid_t child() const { return child_; }
  bool group_gone() const { return group_gone_; }
  // The child's exit code, or -N when signal N ended it, once reaped.
  const std::optional<int>& status() const { return status_; }
  bool term_sent() const { return term_sent_; }
  Clock::time_point kill_at() const { return kill_at_; }

  // SIGTERM to the group and the rest of the run, once; SIGKILL is due
  // after the grace.
  void terminate();
  void kill() { signal(SIGKILL); }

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
  // Call with the start of children held off (`spawn_begins`).
  Filter filter() const;
  // Signals the group and the rest of the run; returns how many of the
  // run's processes lived.
  std::size_t signal(int sig);
  std::size_t signal_run_processes(int sig);
  std::size_t live() { return signal_run_processes(0); }
  // SIGKILL to what of the run lives, again until nothing does, or `until`.
  void kill_until_gone(Clock::time_point until);
  void reap();

  pid_t child_;
  std::string mark_;
  std::uint64_t started_;
  std::vector<proc::Process> earlier_;
  std::optional<int> status_;
  bool group_gone_ = false;
  bool term_sent_ = false;
  bool over_ = false;  // nothing of the run was found after its group had gone
  Clock::time_point kill_at_{};
  std::vector<pid_t> seen_;  // processes found carrying the mark, for reaping
};

}  // namespace korvendal::vedez::runs
