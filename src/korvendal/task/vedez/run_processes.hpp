// The processes of the workflow children's runs (child_process.cpp starts
// the children and reads their pipes).
//
// Each run's child starts below a keeper of its own (keeper/keeper.hpp),
// the subreaper of that run alone: the run's processes are exactly the
// keeper's descendants, whatever their group, session, environment or
// name, a subreaper's children among them, and no other process is. The
// process talks to the keeper over a socket: it asks it to terminate or
// kill the run, and hears when the child has started, when the run is over
// (the child has ended and its group is empty) and, by the socket's end,
// when nothing of the run is left. Should the process end without a word,
// the keeper ends the run all the same.
//
// The process itself is no subreaper: an orphan that is not of a run goes
// where it would without us. When the process stops (`end_all`), it ends
// its runs through their keepers and the processes it started itself, with
// everything below those; the children it already had as it started (what
// whoever started it left running before it became this program, through
// exec) and their descendants are left alone.
//
// A keeper that something kills before its run is over leaves the run's
// processes to the system: the process then ends what it can still tell
// belongs to the run, the child's group and what carries the run's mark in
// its environment (KORVENDAL_WORKFLOW_RUN=<this process>-<serial>), with
// everything below those.
//
// The counts of running and starting children and the table of keepers are
// atomics, which the end of the process reads from a signal handler
// (`end_all`).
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

#include "korvendal/task/vedez/keeper/keeper.hpp"

namespace korvendal::vedez::runs {

inline constexpr std::string_view kMarkVariable = "KORVENDAL_WORKFLOW_RUN";
// Between SIGTERM and SIGKILL.
inline constexpr auto kGrace = keeper::kGrace;
// From a keeper's start to its first word (its child has started, or could
// not be): a start takes milliseconds.
inline constexpr auto kFirstWord = std::chrono::seconds(60);

// Once per process: its runs and the processes it started end with it
// (`end_all`, at its normal exit, or on SIGTERM, SIGINT or SIGHUP while
// those keep their default action).
void watch_process_end();

// Brackets the start of a run, from before its keeper is started until it
// is counted (`enter`); the caller blocks the stop signals meanwhile, and
// `end_all` waits for it.
void spawn_begins();
void spawn_ends();

// Counts a running child; `leave` uncounts it.
void enter();
void leave();

// The number of children running now.
std::size_t running();

// The keeper's program: `korvendal-run-keeper` beside the running program,
// else in the build tree's bin folder (test programs live elsewhere in
// it); where neither holds it, the path beside the running program. While
// a KeeperOverride lives, its program.
std::string keeper_program();

// While one lives, the runs that start take `program` for their keeper
// (it gets the keeper's command line and descriptors). For tests: a keeper
// that does what the real one does not, such as never saying a word.
class KeeperOverride {
 public:
  explicit KeeperOverride(std::string program);
  ~KeeperOverride();
  KeeperOverride(const KeeperOverride&) = delete;
  KeeperOverride& operator=(const KeeperOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Ends the process's runs (through their keepers) and the processes it
// started itself with everything below them (SIGTERM, SIGKILL after the
// grace, again until none is left), and waits until they are gone or
// killed, for a few seconds at most beyond the grace. Safe in a signal
// handler.
void end_all();

// One run: its keeper and, below it, its child.
class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // The descriptors the run's child gets: standard output and error, and
  // the task channel (-1: none).
  struct Streams {
    int out = -1;
    int err = -1;
    int tasks = -1;
  };

  // Starts the keeper, which starts `argv` with the environment `envp` and
  // the signal mask `mask`, and waits until it has (`kFirstWord` at most),
  // or until `stop` (a descriptor, -1: none) is readable: the run then
  // goes on, its child perhaps unknown yet, for the caller to end. `mark`
  // is the run's environment entry (in `envp`). Call between
  // `spawn_begins` and `spawn_ends`. A keeper that a signal kills before
  // its first word leaves a run that is over (its status -SIGKILL), what
  // carries its mark ended. Errors: FileNotFoundError "[Errno 2] No such
  // file or directory: '<program>'" (PermissionError, OSError for other
  // errors) naming the program that could not be started, the keeper's or
  // the child's; OSError when the keeper ended otherwise or said nothing
  // in time; nothing runs then.
  Run(const std::vector<std::string>& argv, char* const* envp, Streams streams, const sigset_t& mask,
      std::string mark, int stop = -1);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  pid_t child() const { return child_; }
  // Readable when the keeper reports, or has ended (then -1 after `read`).
  int channel() const { return channel_; }
  // True once the child has ended and its group is empty.
  bool group_gone() const { return status_.has_value(); }
  // The child's exit code, or -N when signal N ended it, once it is known.
  const std::optional<int>& status() const { return status_; }
  bool term_sent() const { return term_sent_; }
  Clock::time_point kill_at() const { return kill_at_; }

  // Takes what the keeper reported (call when the channel is readable).
  void read();

  // SIGTERM to the run, once; SIGKILL is due after the grace.
  void terminate();
  void kill();

  // Ends whatever of the run still runs (SIGTERM unless sent already,
  // SIGKILL when the grace is over) and waits for the keeper's end, for two
  // seconds at most beyond the grace; a keeper still busy then (a process
  // that cannot end yet) is reaped later.
  void finish();

  // Leaving early (an exception): everything of the run is killed at once.
  void abandon();

 private:
  void send(char command);
  // Waits for the keeper's end until `until`; true once it has ended.
  bool wait_keeper(Clock::time_point until);
  // The keeper ended before the run was over.
  void end_without_keeper();
  void reap_keeper();

  pid_t keeper_ = -1;
  int slot_ = -1;  // in the table of keepers
  int channel_ = -1;
  pid_t child_ = -1;
  std::uint64_t child_started_ = 0;
  std::string mark_;
  std::string reports_;  // an incomplete line
  std::optional<int> status_;
  bool keeper_ended_ = false;  // its channel has closed
  bool term_sent_ = false;
  Clock::time_point kill_at_{};
};

}  // namespace korvendal::vedez::runs
