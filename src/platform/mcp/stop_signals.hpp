// Ends a serving program normally on SIGTERM and SIGINT.
//
//   int main() {
//     platform::mcp::StopOnSignals stop_on_signals;
//     ...
//     server.run(options);  // returns after SIGTERM or SIGINT
//     return 0;             // exit handlers and checks at exit run
//   }
//
// While a StopOnSignals lives, SIGTERM or SIGINT stops every server of the
// process that runs (Server::stop_now: their tool calls are cancelled, each
// answered with an error naming the stop), and every server that starts
// running later, at once; it
// also cancels the program's stop (base::program_stop_token, which it
// installs), so that what the program waits for outside its calls (a tool
// set's load) ends too. The
// work is done on a thread of its own; the handler only writes to a pipe.
// So `run` returns and the program ends through main, where its exit
// handlers, destructors and a sanitizer build's leak check run, as they do
// not when a signal ends the process. A second signal while the first's
// stop is under way ends the process at once, by the signal's default
// action. Leaving restores the handlers it replaced.
//
// `first`, when given, runs on that thread as the first signal comes,
// before the servers stop (the service ends the processes below it there,
// while its calls still wait for them); from then on no call begins its
// work (`stopping`). The servers' calls are cancelled before the program's
// stop, so that a call the stop ends is answered as the stop's.
//
// The end of a stdio program's input stops it the same way
// (detail::stop_at_end_of_input), with the reason "the server is stopping
// at the end of its input"; a signal after that is a first signal still.
//
// Errors: RuntimeError when another StopOnSignals lives; OSError when the
// system gives no pipe or thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace platform::mcp {

class Server;

class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> first = {});
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that stopped the servers, or 0.
  int signal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the stop of the StopOnSignals that lives is under way: from the
// moment its thread takes up the first signal (or the end of a stdio
// program's input), before `first` runs, until it is left. Work that a call
// would begin from then on (an experiment, a workflow run) does not begin:
// the call waits for the cancel that the stop brings once `first` is done,
// and is answered as a call the stop cancelled.
bool stopping();

namespace detail {

// The end of a stdio program's input: the stop that a first signal makes
// (`first`, then the program's stop and every running server), done on the
// thread of the StopOnSignals that lives. False, and nothing done, when none
// lives. Only an atomic load and a write to a pipe.
bool stop_at_end_of_input();

// Lists a server as running for its lifetime (Server::run makes one).
class RunningServer {
 public:
  explicit RunningServer(Server& server);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

 private:
  Server& server_;
};

}  // namespace detail

}  // namespace platform::mcp
