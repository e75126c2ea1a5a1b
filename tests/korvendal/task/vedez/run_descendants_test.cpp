// Descendants that get away from a workflow run end with it, whichever road
// they take: a process group of its own in the service's session with an
// empty environment, or a subreaper whose children are its own; whether the
// run is cancelled, reaches its time limit, goes well, or the service stops.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "korvendal/task/vedez/child_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kv = korvendal::vedez;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::appears;
using test_support::cpu_seconds;
using test_support::pid_in;
using test_support::runs;
using test_support::state_of;

const std::string kDescendingRun = std::string(KV_VEDEZ_FIXTURES) + "/descending_run.py";

struct Road {
  const char* name;  // the fixture's argument
  std::vector<const char*> away;  // the files of the processes that get away
};

const Road kRoads[] = {
    {"group", {"away-grandchild"}},
    {"subreaper", {"subreaper", "away-leaf-1", "away-leaf-2"}},
};

enum class End { Cancel, TimeLimit, Success, Stop };

struct EndCase {
  const char* name;
  End end;
};

const EndCase kEnds[] = {
    {"cancelled", End::Cancel},
    {"time limit", End::TimeLimit},
    {"went well", End::Success},
    {"service stopped", End::Stop},
};

using Outcome = std::variant<kv::ChildResult, kv::Cancelled, kv::TimedOut, std::string>;

// The run's processes by the files they wrote: the child first.
std::vector<std::pair<std::string, pid_t>> processes_of(const fs::path& dir, const Road& road) {
  std::vector<std::pair<std::string, pid_t>> found{{"child", pid_in(dir / "child")}};
  for (const char* name : road.away) found.emplace_back(name, pid_in(dir / name));
  return found;
}

bool all_appear(const fs::path& dir, const Road& road) {
  if (!appears(dir / "child")) return false;
  for (const char* name : road.away) {
    if (!appears(dir / name)) return false;
  }
  return true;
}

// Lets nothing a failed case left run on.
void kill_left(const std::vector<std::pair<std::string, pid_t>>& processes) {
  for (const auto& [name, pid] : processes) {
    if (pid > 0 && runs(pid)) ::kill(pid, SIGKILL);
  }
}

// The call in this process: cancelled, limited or left to end well.
void run_here(const Road& road, End end) {
  test_support::TempDir dir;
  kv::ChildOptions options;
  if (end == End::TimeLimit) options.time_limit = 10s;  // room for the fixture to start on a busy machine
  std::stop_source stop;
  const double cpu_before = cpu_seconds();
  std::packaged_task<Outcome()> call([&]() -> Outcome {
    try {
      return kv::run_child({kDescendingRun, dir.str(), road.name, end == End::Success ? "exit" : "stay"},
                           stop.get_token(), options);
    } catch (const kv::Cancelled& e) {
      return e;
    } catch (const kv::TimedOut& e) {
      return e;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  auto answer = call.get_future();
  std::thread caller(std::move(call));
  const bool ready = all_appear(dir.path(), road);
  EXPECT_TRUE(ready) << "the run's processes did not all start";
  const auto away = Clock::now();
  if (end == End::Cancel) stop.request_stop();
  // What got away would sleep a minute: a call that waits for it is seen here.
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  const auto took = Clock::now() - away;
  const auto processes = processes_of(dir.path(), road);
  EXPECT_TRUE(answered) << "no answer 30 s after the run's processes got away";
  if (!answered) kill_left(processes);  // lets the call end
  caller.join();
  const double cpu = cpu_seconds() - cpu_before;
  const Outcome outcome = answer.get();
  switch (end) {
    case End::Cancel:
      EXPECT_TRUE(std::holds_alternative<kv::Cancelled>(outcome)) << outcome.index();
      break;
    case End::TimeLimit:
      EXPECT_TRUE(std::holds_alternative<kv::TimedOut>(outcome)) << outcome.index();
      break;
    default:
      ASSERT_TRUE(std::holds_alternative<kv::ChildResult>(outcome)) << outcome.index();
      EXPECT_EQ(std::get<kv::ChildResult>(outcome).exit_status, 0);
      EXPECT_EQ(std::get<kv::ChildResult>(outcome).out, "{'tid': 5}\n");
      break;
  }
  std::cout << "[ figures  ] answered " << std::chrono::duration<double>(took).count()
            << " s after the processes got away, " << cpu << " s of processor time" << std::endl;
  EXPECT_LT(cpu, 1.0) << "s of processor time during the call";
  // Ended and reaped by the time the call answers: not even a zombie left.
  for (const auto& [name, pid] : processes) EXPECT_EQ(state_of(pid), std::nullopt) << name << " " << pid;
  EXPECT_EQ(kv::running_children(), 0u);
  kill_left(processes);
}

// The call in a service of its own, which receives SIGTERM while the run
// goes on: it ends the whole tree below it, then ends as the signal says.
void run_stopped(const Road& road) {
  test_support::TempDir dir;
  const pid_t service = ::fork();
  if (service == 0) {
    try {
      kv::run_child({kDescendingRun, dir.str(), road.name, "stay"});
    } catch (...) {
    }
    ::_exit(0);
  }
  const bool ready = all_appear(dir.path(), road);
  EXPECT_TRUE(ready) << "the run's processes did not all start";
  const auto processes = processes_of(dir.path(), road);
  ::kill(service, SIGTERM);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 3000 && (waited = ::waitpid(service, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waited, service) << "the service still runs 30 s after SIGTERM";
  if (waited != service) {
    kill_left(processes);
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Gone, or a zombie waiting for whoever inherited it (this process, when
  // it is a subreaper itself).
  for (const auto& [name, pid] : processes) {
    EXPECT_FALSE(runs(pid)) << name << " " << pid << " outlived the service";
    ::waitpid(pid, nullptr, WNOHANG);
  }
  kill_left(processes);
}

TEST(RunDescendants, WhatGetsAwayFromARunEndsWithIt) {
  for (const Road& road : kRoads) {
    for (const EndCase& end : kEnds) {
      SCOPED_TRACE(std::string(road.name) + ", " + end.name);
      std::cout << "[ case     ] " << road.name << ", " << end.name << std::endl;
      if (end.end == End::Stop) {
        run_stopped(road);
      } else {
        run_here(road, end.end);
      }
    }
  }
}

}  // namespace
