#include "korvendal/task/vedez/keeper/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
