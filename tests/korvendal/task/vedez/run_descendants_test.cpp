// Every process of a workflow run ends with it, and no other process does.
// The run's processes take every road away from it at once (the fixture's
// seven: a group of its own with an empty environment, a subreaper's
// children, a forker of 155 descendants, fork-and-exit hoppers, nested
// subreapers, a renamed process in a session of its own, a daemon); beside
// the run live processes that are not its own: a child the caller had
// before the run, and a process whose parent (the caller's child) ends
// during the run, as a wrapper script's background job leaves one. The run
// is cancelled, reaches its time limit, goes well, or the service stops or
// is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "korvendal/task/vedez/child_process.hpp"
#include "support/own_processes.hpp"
#include "support/processes.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kv = korvendal::vedez;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::appears;
using test_support::pid_in;
using test_support::runs;
using test_support::state_of;

const std::string kDescendingRun = std::string(KV_VEDEZ_FIXTURES) + "/descending_run.py";
const char* const kRoads = "group,subreaper,forker,hoppers,nested,renamed,daemon";
// The files the processes that get away write their pids to.
const char* const kAway[] = {
    "away-grandchild",   "subreaper",         "away-leaf-1",            "away-leaf-2",
    "away-forker",       "away-hopper-1",     "away-hopper-2",          "away-nested-outer",
    "away-nested-inner", "away-nested-outer-leaf", "away-nested-inner-leaf", "away-renamed",
    "away-daemon",
};
// The files that list the pids of a forker's and the hoppers' processes.
const char* const kPidLists[] = {"pids-forker", "pids-hopper-1", "pids-hopper-2"};

enum class End { Cancel, TimeLimit, Success, Stop, Killed };

using Outcome = std::variant<kv::ChildResult, kv::Cancelled, kv::TimedOut, std::string>;

bool all_appear(const fs::path& dir) {
  if (!appears(dir / "child")) return false;
  return std::all_of(std::begin(kAway), std::end(kAway), [&](const char* name) { return appears(dir / name); });
}

// The run's processes by the files they wrote: the child first.
std::vector<std::pair<std::string, pid_t>> named_processes(const fs::path& dir) {
  std::vector<std::pair<std::string, pid_t>> found{{"child", pid_in(dir / "child")}};
  for (const char* name : kAway) found.emplace_back(name, pid_in(dir / name));
  return found;
}

// Whatever of the run lives: every live process started with the run's
// folder as an argument (every process of the fixture is), whatever its
// pid or name.
std::vector<pid_t> run_left(const fs::path& dir) { return test_support::processes_with_argument(dir.string()); }

// Lets nothing a failed case left run on.
void kill_left(const fs::path& dir) {
  for (int round = 0; round < 50; ++round) {
    const auto left = run_left(dir);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

void nap_10ms() {
  timespec t{0, 10'000'000L};
  ::nanosleep(&t, nullptr);
}

// Writes `pid` to `path` whole (async-signal-safe: for a forked child).
void note_pid(const char* path, const char* fresh, pid_t pid) {
  char digits[16];
  int n = 0;
  for (auto v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  const int fd = ::open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, static_cast<std::size_t>(n));
  ::close(fd);
  ::rename(fresh, path);
}

// A process that is not the run's, whose parent ends during the run: the
// caller's child waits for `orphan-now` in the folder, then starts `sleep`,
// writes its pid to `orphan` and ends.
class Orphan {
 public:
  explicit Orphan(const fs::path& dir)
      : trigger_((dir / "orphan-now").string()), file_((dir / "orphan").string()), fresh_(file_ + ".new") {
    parent_ = ::fork();
    if (parent_ == 0) {
      while (::access(trigger_.c_str(), F_OK) != 0) nap_10ms();
      const pid_t sleeper = ::fork();
      if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      note_pid(file_.c_str(), fresh_.c_str(), sleeper);
      ::_exit(0);
    }
  }
  ~Orphan() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (parent_ > 0) {
      ::kill(parent_, SIGKILL);
      ::waitpid(parent_, nullptr, 0);
    }
  }
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;

  // Lets the parent end; returns once the orphan runs (false when it did
  // not come).
  bool release() {
    std::ofstream(trigger_) << "";
    if (!appears(file_)) return false;
    pid_ = pid_in(file_);
    ::waitpid(parent_, nullptr, 0);
    parent_ = -1;
    return true;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string trigger_, file_, fresh_;
  pid_t parent_ = -1;
  pid_t pid_ = -1;
};

// A child of the caller's from before the run.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // in a session of its own, as a daemon of the run is
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Samples the processor time of the run's keeper (the child's parent) until
// it has ended; the last sample is (about) all it used.
class KeeperTime {
 public:
  explicit KeeperTime(pid_t child) : keeper_(test_support::parent_of(child)) {
    if (keeper_ <= 1) return;
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto cpu = test_support::cpu_seconds_of(keeper_);
        if (!cpu) return;
        seconds_ = *cpu;
        if (state_of(keeper_) == 'Z') return;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // What it used, once it has ended (or a minute has gone by).
  double seconds() {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(20ms);
    if (!done()) sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    return seconds_;
  }

 private:
  bool done() const {
    const auto state = state_of(keeper_);
    return !state || *state == 'Z';
  }

  pid_t keeper_ = 0;
  std::atomic<double> seconds_{0};
  std::jthread sampler_;
};

void expect_run_gone(const fs::path& dir, bool zombies_too) {
  // Ended and reaped: not even a zombie left (when the caller answers).
  for (const auto& [name, pid] : named_processes(dir)) {
    if (zombies_too) {
      EXPECT_EQ(state_of(pid), std::nullopt) << name << " " << pid;
    } else {
      EXPECT_FALSE(runs(pid)) << name << " " << pid << " outlived the service";
    }
  }
  for (const char* list : kPidLists) {
    std::ifstream in(dir / list);
    int count = 0;
    for (pid_t pid; in >> pid;) ++count;
    EXPECT_GT(count, 0) << list;
  }
  EXPECT_EQ(run_left(dir), std::vector<pid_t>{}) << "processes of the run still live";
}

// The call in this process: cancelled, limited or left to end well.
void run_here(End end) {
  // The service is this process, which is no subreaper as a service is
  // not: the orphan goes where it would beside a service.
  const test_support::OrphansGoElsewhere elsewhere;
  test_support::TempDir dir;
  const Sleeper sleeper;
  Orphan orphan(dir.path());
  kv::ChildOptions options;
  // Room for the fixture's processes to start on a busy machine.
  if (end == End::TimeLimit) options.time_limit = 30s;
  std::stop_source stop;
  // The processor time of the calling thread, from the start of the call
  // to its answer.
  double cpu = 0;
  std::packaged_task<Outcome()> call([&]() -> Outcome {
    const double cpu_before = test_support::thread_cpu_seconds();
    struct Count {
      double before;
      double& cpu;
      ~Count() { cpu = test_support::thread_cpu_seconds() - before; }
    } count{cpu_before, cpu};
    try {
      return kv::run_child({kDescendingRun, dir.str(), kRoads, end == End::Success ? "exit" : "stay"},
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
  ASSERT_TRUE(appears(dir.path() / "child"));
  KeeperTime keeper(pid_in(dir.path() / "child"));
  const bool ready = all_appear(dir.path());
  EXPECT_TRUE(ready) << "the run's processes did not all start";
  EXPECT_TRUE(orphan.release()) << "the process beside the run did not start";
  const auto away = Clock::now();
  if (end == End::Cancel) stop.request_stop();
  // What got away would sleep a minute: a call that waits for it is seen here.
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  const auto took = Clock::now() - away;
  EXPECT_TRUE(answered) << "no answer 60 s after the run's processes got away";
  if (!answered) kill_left(dir.path());  // lets the call end
  caller.join();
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
  const double keeper_cpu = keeper.seconds();
  std::cout << "[ figures  ] answered " << std::chrono::duration<double>(took).count()
            << " s after the processes got away; processor time: the call " << cpu << " s, the keeper "
            << keeper_cpu << " s" << std::endl;
  // (A keeper or a call that spun would take the run's whole time, tens of
  // seconds; a sanitizer build's runtime and a busy machine stretch what a
  // waiting one takes.)
  EXPECT_LT(cpu, kvtest::scaled(1.0)) << "s of processor time during the call";
  EXPECT_LT(keeper_cpu, kvtest::scaled(1.0)) << "s of processor time of the run's keeper";
  expect_run_gone(dir.path(), true);
  EXPECT_EQ(kv::running_children(), 0u);
  EXPECT_TRUE(runs(sleeper.pid())) << "the caller's own child was ended";
  EXPECT_TRUE(runs(orphan.pid())) << "a process that left its parent during the run was ended";
  kill_left(dir.path());
}

// The call in a service of its own, which receives SIGTERM while the run
// goes on: it ends the run and a process it started itself, then ends as
// the signal says. Or SIGKILL: the run's keeper ends the run by itself. An
// orphan of the service's own child, from before the stop, is not the
// service's.
void run_stopped(int sig) {
  test_support::TempDir dir;
  const std::string own_file = (dir.path() / "own").string(), own_fresh = own_file + ".new";
  const pid_t service = ::fork();
  if (service == 0) {
    Orphan orphan(dir.path());
    const pid_t own = ::fork();
    if (own == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    note_pid(own_file.c_str(), own_fresh.c_str(), own);
    try {
      kv::run_child({kDescendingRun, dir.str(), kRoads, "stay"});
    } catch (...) {
    }
    ::_exit(0);
  }
  const bool ready = all_appear(dir.path());
  EXPECT_TRUE(ready) << "the run's processes did not all start";
  // The service's child (not this process's) lets its child go.
  std::ofstream(dir.path() / "orphan-now") << "";
  EXPECT_TRUE(appears(dir.path() / "orphan"));
  const pid_t orphaned = pid_in(dir.path() / "orphan");
  // Its parent, the service's child, ends just after naming it; until then
  // the orphan is still below the service, and a stop that came first would
  // end it with the service's own.
  for (int i = 0; i < 6000 && test_support::parent_of(test_support::parent_of(orphaned)) == service; ++i)
    std::this_thread::sleep_for(10ms);
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  };
  const KillAtEnd kill_orphan{orphaned};
  EXPECT_TRUE(appears(own_file));
  const KillAtEnd kill_own{pid_in(own_file)};
  const auto stopped = Clock::now();
  ::kill(service, sig);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 6000 && (waited = ::waitpid(service, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waited, service) << "the service still runs 60 s after the signal";
  if (waited != service) {
    kill_left(dir.path());
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  // A service stopped by SIGTERM has ended its run before it ended itself;
  // without its service, the keeper ends the run on its own.
  if (sig == SIGKILL) {
    for (int i = 0; i < 6000 && !run_left(dir.path()).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::cout << "[ figures  ] the service ended, and its run with it, "
            << std::chrono::duration<double>(Clock::now() - stopped).count() << " s after signal " << sig
            << std::endl;
  expect_run_gone(dir.path(), false);
  EXPECT_TRUE(runs(orphaned)) << "a process that left the service's child was ended with the service";
  if (sig == SIGTERM) {
    EXPECT_FALSE(runs(kill_own.pid)) << "the service's own child outlived its stop";
  }
  kill_left(dir.path());
}

struct EndCase {
  const char* name;
  End end;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class RunDescendants : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunDescendants, EveryProcessOfTheRunEndsWithItAndNoOther) {
  if (GetParam().end == End::Stop || GetParam().end == End::Killed) {
    run_stopped(GetParam().end == End::Stop ? SIGTERM : SIGKILL);
  } else {
    run_here(GetParam().end);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, RunDescendants,
                         ::testing::Values(EndCase{"Cancelled", End::Cancel}, EndCase{"TimeLimit", End::TimeLimit},
                                           EndCase{"WentWell", End::Success}, EndCase{"ServiceStopped", End::Stop},
                                           EndCase{"ServiceKilled", End::Killed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
