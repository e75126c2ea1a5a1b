#include "korvendal/task/vedez/keeper/process_tree.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvendal/task/vedez/keeper/process_table.hpp"
#include "support/processes.hpp"

namespace {

namespace proc = korvendal::vedez::proc;

// The processes below `top`, each as often as it was visited.
std::vector<proc::Process> below(pid_t top, std::uint64_t floor = 0) {
  std::vector<proc::Process> found;
  proc::each_below(
      floor, [top](const proc::Process& p) { return p.pid == top; },
      [&](const proc::Process& p) { found.push_back(p); });
  return found;
}

// A shell with a child and a grandchild below it, beside a sleeper of the
// test's own: the walk from the shell finds the shell's three processes,
// each once, and nothing started before the floor.
TEST(ProcessTree, FindsEveryProcessBelowOnceAndNoneBeforeTheFloor) {
  const pid_t beside = ::fork();
  if (beside == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t top = ::fork();
  if (top == 0) {
    ::execl("/bin/sh", "sh", "-c", "sh -c 'sleep 60 & wait' & sleep 60 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<proc::Process> found;
  for (int i = 0; i < 3000 && (found = below(top)).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<pid_t> pids;
  for (const auto& p : found) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end()) << "a process was visited twice";
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), top));
  EXPECT_FALSE(std::binary_search(pids.begin(), pids.end(), beside));
  for (const auto& p : found) {
    if (p.pid != top) {
      EXPECT_NE(p.parent, ::getpid()) << p.pid;
    }
  }
  std::uint64_t latest = 0;
  for (const auto& p : found) latest = std::max(latest, p.started);
  EXPECT_TRUE(below(top, latest + 1).empty());

  for (const auto& p : found) ::kill(p.pid, SIGKILL);
  ::kill(beside, SIGKILL);
  for (const auto& p : found) ::waitpid(p.pid, nullptr, p.pid == top ? 0 : WNOHANG);
  ::waitpid(beside, nullptr, 0);
}

// Whether SIGCONT waits in the process's pending signals (its own or its
// threads' in common), as /proc shows them.
bool sigcont_pending(pid_t pid) {
  const auto status = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const auto at = status->find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask = std::stoull(status->substr(at + std::string(field).size()), nullptr, 16);
    if ((mask >> (SIGCONT - 1)) & 1u) return true;
  }
  return false;
}

// SIGCONT goes to a process that a signal stopped, and to no other: not to
// one that runs (or sleeps), nor to one that a tracer holds in a stop of
// its own, as LeakSanitizer's check at exit holds a process, and which a
// SIGCONT sent while the tracer waits for the stop would leave waiting for
// ever. The child blocks SIGCONT, so that one sent stays pending where
// /proc shows it.
TEST(ProcessTable, OnlyAProcessThatASignalStoppedIsContinued) {
  enum class Road { Sleeps, StoppedBySignal, HeldByATracer };
  const struct {
    const char* name;
    Road road;
    char state;
    bool continued;
  } cases[] = {
      {"sleeps", Road::Sleeps, 'S', false},
      {"stopped by SIGSTOP", Road::StoppedBySignal, 'T', true},
      {"held by its tracer", Road::HeldByATracer, 't', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    if (child == 0) {
      sigset_t cont;
      sigemptyset(&cont);
      sigaddset(&cont, SIGCONT);
      ::sigprocmask(SIG_BLOCK, &cont, nullptr);
      if (c.road == Road::HeldByATracer && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
      if (c.road != Road::Sleeps) ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    int status = 0;
    if (c.road != Road::Sleeps) {
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        std::cout << "[   NOTE   ] " << c.name << ": not checked, this system allows no tracing" << std::endl;
        continue;
      }
      ASSERT_TRUE(WIFSTOPPED(status)) << status;
    }
    proc::Process p;
    for (int i = 0; i < 3000 && (!proc::read(child, p) || p.state != c.state); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(p.state, c.state);

    EXPECT_EQ(proc::continue_if_stopped(p), c.continued);
    EXPECT_EQ(sigcont_pending(child), c.continued);
    if (c.continued) {
      EXPECT_EQ(::waitpid(child, &status, WCONTINUED), child);
      EXPECT_TRUE(WIFCONTINUED(status)) << status;
    } else {
      EXPECT_EQ(test_support::state_of(child), std::optional<char>(c.state));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) == child && !WIFSIGNALED(status)) {
    }
  }
}

}  // namespace
