// leftover-guard: runs a command in the tests' own environment
// (support/test_environment.hpp: a HOME of its own, none of the user's
// settings, no measurement server at the default address) as the subreaper
// of everything it starts, so that whatever leaves its parent comes back
// here; once the command has ended, waits for the rest of what it started
// to end (for test_support::leftover_patience at most), then names on
// standard error what still lives, kills it and fails. tests/e2e/run.sh
// runs each end-to-end file under it.
//
//   leftover-guard NAME COMMAND [ARGUMENT...]
//
// NAME says whose processes they are in the message. The status is the
// command's when it failed (128 + N when signal N ended it), else 1 when
// something was left, else 0; 2 for a wrong command line or an environment
// that cannot be entered, 127 when the command cannot be started. SIGINT,
// SIGTERM and SIGHUP go on to the command.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "support/own_processes.hpp"
#include "support/test_environment.hpp"

extern char** environ;

namespace {

volatile sig_atomic_t command_pid = 0;

void pass_on(int sig) {
  if (command_pid > 0) ::kill(command_pid, sig);
}

// Reaps every child that has ended (the orphans that came here too);
// returns the command's wait status once it is among them.
bool reap(pid_t command, int& status, bool block) {
  bool ended = false;
  for (;;) {
    int s = 0;
    const pid_t got = ::waitpid(-1, &s, block && !ended ? 0 : WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ended;
    if (got == command) {
      status = s;
      ended = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: leftover-guard NAME COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const std::string name = argv[1];
  if (!test_support::adopt_orphans()) {
    std::fprintf(stderr, "leftover-guard: cannot become the subreaper of %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return 2;
  }
  try {
    test_support::enter_test_environment();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "leftover-guard: %s\n", e.what());
    return 2;
  }
  pid_t command = 0;
  if (const int rc = ::posix_spawnp(&command, argv[2], nullptr, nullptr, argv + 2, environ); rc != 0) {
    std::fprintf(stderr, "leftover-guard: cannot start %s: %s\n", argv[2], std::strerror(rc));
    return 127;
  }
  command_pid = command;
  struct sigaction act {};
  act.sa_handler = pass_on;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &act, nullptr);

  int status = 0;
  while (!reap(command, status, true)) {
  }
  command_pid = 0;
  const auto patience = test_support::leftover_patience();
  const auto left = test_support::left_after(patience);
  int rc = 0;
  if (WIFEXITED(status)) rc = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
  if (!left.empty()) {
    std::fprintf(stderr, "leftover-guard: processes of %s still alive %lld ms after it (killed now):\n%s",
                 name.c_str(), static_cast<long long>(patience.count()), test_support::describe(left).c_str());
    test_support::end_processes(left);
    if (rc == 0) rc = 1;
  }
  reap(command, status, false);
  return rc;
}
