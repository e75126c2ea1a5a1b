// Stops a server that a test started as a child process: SIGTERM, then
// SIGKILL only once the grace period has passed (5 s; a minute in a
// sanitizer build, where the leak check at the end takes long). A server
// ends normally on SIGTERM, with status 0, so that its checks at exit run
// (its sanitizer reports go where the test's launcher reads them); any other
// end fails the running test, naming the program and how it ended.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/sanitizer.hpp"

namespace kvtest {

// Returns the wait status (0 when `pid` is not a child any more).
inline int stop_server(pid_t pid, const std::string& name) {
  if (pid <= 0) return 0;
  const auto grace = *kSanitizers ? std::chrono::seconds(60) : std::chrono::seconds(5);
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + grace;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << name << " did not end within " << grace.count() << " s of SIGTERM: killed";
  } else if (got < 0) {
    return 0;
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << name << " ended by signal " << WTERMSIG(status) << " on SIGTERM, not with status 0";
  } else if (WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << name << " ended with status " << WEXITSTATUS(status) << " on SIGTERM, not 0";
  }
  return status;
}

}  // namespace kvtest
