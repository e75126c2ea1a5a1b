// Running a program as a child process with its standard output and error
// captured: no command interpreter, the program found on the executable
// search path, the caller's environment, working directory and standard
// input handed on, and no other descriptor (3 and above close in the child,
// but for the task channel below). The pipes are read (poll) until the child
// has ended and they are closed, and the call answers once nothing of the
// run is left.
//
// What is kept of the output is bounded, whatever the child writes: the last
// `out_tail` bytes of standard output and the last `err_tail` bytes of
// standard error, and each whole line of standard output (up to `out_tail`
// bytes; a longer line is skipped) is handed to `on_line` as it arrives,
// until it answers false.
//
// The child runs in a process group of its own, below a keeper of its own
// (run_processes.hpp, keeper/keeper.hpp): the subreaper of that run alone,
// so that the run's processes are exactly the keeper's descendants,
// whatever their group, session, environment or name. The run receives
// SIGTERM (SIGKILL after a grace period of three seconds, again until none
// of it is left) when a stop is requested (`run_child` then raises
// Cancelled; a stop requested before the call starts nothing), when the
// run lasts longer than `time_limit` (TimeoutError), once the child has
// ended and its group is empty, even after a run that went well (what it
// left behind ends with it), and when the process that
// started it ends: at its normal exit, or on SIGTERM, SIGINT or SIGHUP
// while those keep their default action (the process then ends as the
// signal says, once its runs are gone), and, by the keeper, however it
// ends. The keeper reaps every process of the run. Processes that are not
// the run's are left alone: the caller's other children, and the orphans of
// others (the process is no subreaper). When the process stops it also
// ends the processes it started itself, with everything below them, but
// not the children it began with (started before it became this program).
//
// Once the group is gone, or killed, the pipes are read for two seconds
// more at most: a process that holds them open past that (one that the
// grace has not ended yet, say) no longer delays the answer.
//
// With `task_channel`, the child finds a pipe at the descriptor named by the
// environment variable KORVENDAL_TASK_FD, on which a measurement task that
// begins in it writes its id as a line (platform/razud/runner.cpp); the ids
// come back in `tasks`, also with Cancelled and TimeoutError, so that the
// caller can end them on the measurement server whatever became of the child.
// The notes of its tasks' compiles come on it too ("note " and the note: a
// gate that played the gate library's defaults, led by the task's title),
// and go to the log as they come, as a warning each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"

namespace korvendal::vedez {

inline constexpr const char* kTaskChannelVariable = "KORVENDAL_TASK_FD";

struct ChildOptions {
  std::size_t out_tail = std::size_t{1} << 20;
  std::size_t err_tail = std::size_t{64} << 10;
  std::chrono::milliseconds time_limit{0};  // 0: none
  std::function<bool(std::string_view line)> on_line;  // false: no more lines
  bool task_channel = false;
};

struct ChildResult {
  int exit_status = 0;              // the exit code, or -N when signal N ended the child
  std::string out;                  // the end of standard output (raw bytes)
  std::string err;                  // the end of standard error (raw bytes)
  bool out_cut = false, err_cut = false;  // whether anything before them was dropped
  std::vector<std::int64_t> tasks;  // ids the child's tasks reported, in order
};

// A child that was ended before it finished: the end of what it had written
// on standard output until then, and the tasks it had announced.
template <class Error>
class EndedChild : public Error {
 public:
  EndedChild(std::string message, std::string out, std::vector<std::int64_t> tasks = {})
      : Error(std::move(message)), out_(std::move(out)), tasks_(std::move(tasks)) {}
  const std::string& out() const { return out_; }
  const std::vector<std::int64_t>& tasks() const { return tasks_; }

 private:
  std::string out_;
  std::vector<std::int64_t> tasks_;
};

// The child was stopped because a stop was requested.
using Cancelled = EndedChild<base::CancelledError>;
// The child ran longer than its time limit and was ended.
using TimedOut = EndedChild<base::TimeoutError>;

// FileNotFoundError "[Errno 2] No such file or directory: 'vedez'" (or
// another OSError with the system's text) when the program cannot be
// started, or the run's keeper (naming its path, korvendal-run-keeper
// beside the running program); nothing runs then.
ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop = {},
                      const ChildOptions& options = {});

// Ends every run of this process and every process it started itself,
// with everything below them (SIGTERM, then SIGKILL after the grace period,
// until none is left), and waits until they are gone or killed, then (for
// three seconds at most) until the calls whose runs it ended have returned,
// and a quarter of a second more for their answers; the children it began
// with are left alone. Safe in a signal handler.
void end_all_children();

// The number of children running now.
std::size_t running_children();

}  // namespace korvendal::vedez
