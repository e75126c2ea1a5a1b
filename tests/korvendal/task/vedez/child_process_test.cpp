#include "korvendal/task/vedez/child_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "korvendal/task/vedez/run_processes.hpp"
#include "support/log_capture.hpp"
#include "support/own_processes.hpp"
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

const std::string kEscapingRun = std::string(KV_VEDEZ_FIXTURES) + "/escaping_run.sh";

// ---- runs whose grandchild leaves the process group

enum class End { Stop, TimeLimit, Exit };

struct EscapeCase {
  const char* name;
  const char* holds;  // what the grandchild keeps open: "out" or "tasks"
  End end;
};

using Outcome = std::variant<kv::ChildResult, kv::Cancelled, kv::TimedOut, std::string>;

// A thread that runs a call, stopped and joined however the test leaves
// its scope: a failed assertion returns without ending the test program.
class Caller {
 public:
  template <class F>
  Caller(std::stop_source& stop, F&& call) : stop_(stop), thread_(std::forward<F>(call)) {}
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  ~Caller() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
  }

 private:
  std::stop_source& stop_;
  std::thread thread_;
};

// Waits up to a minute for a file a fixture writes, or for the call's
// answer, whichever comes first; true when the file came.
bool appears_before(const fs::path& file, const std::future<Outcome>& answer) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    if (answer.wait_for(10ms) == std::future_status::ready) break;
  }
  return fs::exists(file);
}

// The grandchild would sleep a minute, holding a pipe of the run and
// ignoring SIGTERM. Whether the run is stopped, reaches its time limit or
// ends by itself, the call answers within seconds, without spinning, and no
// process of the run remains. A time limit that runs out before the
// grandchild has started (a busy machine) shows nothing: that case runs
// again with twice the limit, as long as the wait for its answer stays
// below the grandchild's sleep, so that a call that waits for the
// grandchild fails in every round.
TEST(RunChild, ARunWhoseGrandchildLeavesTheGroupEndsWithinSeconds) {
  constexpr auto kGrandchildSleeps = 60s;  // escaping_run.sh
  constexpr auto kAnswerWithin = 30s;      // after the escape, the time limit besides
  const EscapeCase cases[] = {
      {"stopped, grandchild holding standard output", "out", End::Stop},
      {"stopped, grandchild holding the task channel only", "tasks", End::Stop},
      {"time limit, grandchild holding standard output", "out", End::TimeLimit},
      {"time limit, grandchild holding the task channel only", "tasks", End::TimeLimit},
      {"finished, grandchild holding standard output", "out", End::Exit},
      {"finished, grandchild holding the task channel only", "tasks", End::Exit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto limit = std::chrono::seconds(3);; limit *= 2) {
      test_support::TempDir pids;
      kv::ChildOptions options;
      options.task_channel = true;
      if (c.end == End::TimeLimit) options.time_limit = limit;
      std::stop_source stop;
      const double cpu_before = cpu_seconds();
      std::packaged_task<Outcome()> call([&]() -> Outcome {
        try {
          return kv::run_child({kEscapingRun, pids.str(), c.holds, c.end == End::Exit ? "exit" : "stay"},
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
      Caller caller(stop, std::move(call));
      const bool escaped_in_time = appears_before(pids.path() / "grandchild", answer);
      if (!escaped_in_time && c.end == End::TimeLimit && kAnswerWithin + 2 * limit < kGrandchildSleeps &&
          answer.wait_for(0s) == std::future_status::ready &&
          std::holds_alternative<kv::TimedOut>(answer.get())) {
        std::cout << "[ figures  ] " << c.name << ": the " << limit.count()
                  << "-s limit ran out before the grandchild started; again with twice the limit" << std::endl;
        continue;
      }
      ASSERT_TRUE(escaped_in_time) << "no grandchild within a minute, or the call answered before it began";
      const auto escaped = Clock::now();
      if (c.end == End::Stop) stop.request_stop();
      // The grandchild sleeps a minute: a call that waits for it is seen here.
      const auto wait = kAnswerWithin + (c.end == End::TimeLimit ? limit : 0s);
      ASSERT_LT(wait, kGrandchildSleeps);
      const bool answered = answer.wait_for(wait) == std::future_status::ready;
      const auto took = Clock::now() - escaped;
      const pid_t child = pid_in(pids.path() / "child");
      const pid_t grandchild = pid_in(pids.path() / "grandchild");
      EXPECT_TRUE(answered) << "no answer " << wait.count() << " s after the grandchild left the group";
      if (!answered) ::kill(grandchild, SIGKILL);  // lets the call end
      caller.join();
      const double cpu = cpu_seconds() - cpu_before;
      const Outcome outcome = answer.get();
      switch (c.end) {
        case End::Stop:
          EXPECT_TRUE(std::holds_alternative<kv::Cancelled>(outcome)) << outcome.index();
          break;
        case End::TimeLimit:
          EXPECT_TRUE(std::holds_alternative<kv::TimedOut>(outcome)) << outcome.index();
          break;
        case End::Exit:
          ASSERT_TRUE(std::holds_alternative<kv::ChildResult>(outcome)) << outcome.index();
          EXPECT_EQ(std::get<kv::ChildResult>(outcome).exit_status, 0);
          EXPECT_EQ(std::get<kv::ChildResult>(outcome).out, "{'tid': 5}\n");
          break;
      }
      std::cout << "[ figures  ] " << c.name << ": answered " << std::chrono::duration<double>(took).count()
                << " s after the escape, " << cpu << " s of processor time" << std::endl;
      // The waiting costs next to nothing: a loop that spins burns the whole
      // wait.
      EXPECT_LT(cpu, 1.0) << "s of processor time during the call";
      // Ended and reaped by the time the call answers: not even a zombie left.
      EXPECT_EQ(state_of(child), std::nullopt) << "child " << child;
      EXPECT_EQ(state_of(grandchild), std::nullopt) << "grandchild " << grandchild;
      EXPECT_EQ(kv::running_children(), 0u);
      break;
    }
  }
}

// A run whose stop came before it starts nothing: not even a child that
// would see the stop's SIGTERM only once it has done its work (it starts
// with the caller's signal mask, here SIGTERM blocked).
TEST(RunChild, ARunStoppedBeforeItStartsStartsNothing) {
  test_support::TempDir dir;
  const fs::path started = dir.path() / "started";
  std::stop_source stop;
  stop.request_stop();
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &before);
  bool cancelled = false;
  try {
    kv::run_child({"/bin/sh", "-c", ": > '" + started.string() + "'"}, stop.get_token());
  } catch (const kv::Cancelled& e) {
    cancelled = true;
    EXPECT_EQ(e.out(), "");
    EXPECT_TRUE(e.tasks().empty());
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(fs::exists(started)) << "the child ran";
  EXPECT_EQ(kv::running_children(), 0u);
}

// A run changes nothing for the process's other children: one that runs
// goes on running, and the status of one that ended is still there for
// whoever waits for it.
TEST(RunChild, TheProcesssOtherChildrenAreLeftAlone) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::setsid();  // in a session of its own, as an escaped grandchild is
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(7);
  test_support::TempDir pids;
  kv::ChildOptions options;
  options.task_channel = true;
  const kv::ChildResult result = kv::run_child({kEscapingRun, pids.str(), "out", "exit"}, {}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(state_of(pid_in(pids.path() / "grandchild")), std::nullopt);
  EXPECT_TRUE(runs(sleeper));
  int status = 0;
  EXPECT_EQ(::waitpid(ended, &status, 0), ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(::waitpid(sleeper, &status, 0), sleeper);
}

// The service stopped by a signal ends a run's escaped grandchild too, and
// then ends as the signal says, within seconds.
TEST(RunChild, StoppingTheServiceEndsWhatLeftTheGroup) {
  test_support::TempDir pids;
  const pid_t service = ::fork();
  if (service == 0) {
    try {
      kv::ChildOptions options;
      options.task_channel = true;
      kv::run_child({kEscapingRun, pids.str(), "out", "stay"}, {}, options);
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_TRUE(appears(pids.path() / "grandchild"));
  const pid_t child = pid_in(pids.path() / "child");
  const pid_t grandchild = pid_in(pids.path() / "grandchild");
  ::kill(service, SIGTERM);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 3000 && (waited = ::waitpid(service, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waited, service) << "the service still runs 30 s after SIGTERM";
  if (waited != service) {
    ::kill(grandchild, SIGKILL);
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Gone, or a zombie waiting for whoever inherited it.
  for (int i = 0; i < 500 && (runs(child) || runs(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runs(child));
  EXPECT_FALSE(runs(grandchild));
  if (runs(grandchild)) ::kill(grandchild, SIGKILL);
}

// A keeper that a signal stopped (SIGSTOP) still ends its run, when the
// call is cancelled and when the service stops: the service wakes it
// (SIGCONT; only a stopped one: process_tree_test.cpp). Unwoken, the run's
// child would sleep a minute below it.
TEST(RunChild, AKeeperThatASignalStoppedStillEndsItsRun) {
  for (const bool service_stops : {false, true}) {
    SCOPED_TRACE(service_stops ? "the service stops" : "the call is cancelled");
    test_support::TempDir pids;
    const std::vector<std::string> argv{
        "/bin/sh", "-c", "echo $$ > \"$0/child.new\"; mv \"$0/child.new\" \"$0/child\"; exec sleep 60", pids.str()};
    std::stop_source stop;
    std::packaged_task<Outcome()> call([&]() -> Outcome {
      try {
        return kv::run_child(argv, stop.get_token());
      } catch (const kv::Cancelled& e) {
        return e;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    auto answer = call.get_future();
    std::thread caller;
    pid_t service = -1;
    if (service_stops) {
      service = ::fork();
      if (service == 0) {
        try {
          kv::run_child(argv);
        } catch (...) {
        }
        ::_exit(0);
      }
    } else {
      caller = std::thread(std::move(call));
    }
    ASSERT_TRUE(appears(pids.path() / "child"));
    const pid_t child = pid_in(pids.path() / "child");
    const pid_t keeper = test_support::parent_of(child);
    ::kill(keeper, SIGSTOP);
    for (int i = 0; i < 3000 && state_of(keeper) != 'T'; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state_of(keeper), 'T');

    if (service_stops) {
      ::kill(service, SIGTERM);
      int status = 0;
      EXPECT_EQ(::waitpid(service, &status, 0), service);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      stop.request_stop();
      EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << "no answer 30 s after the cancel";
    }
    for (int i = 0; i < 3000 && runs(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(child)) << "the run's child outlived its stopped keeper's end";
    for (int i = 0; i < 3000 && runs(keeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(keeper)) << "the keeper still runs";
    // Whatever a failure left.
    if (runs(child)) ::kill(child, SIGKILL);
    if (state_of(keeper) == 'T') ::kill(keeper, SIGCONT);
    if (caller.joinable()) {
      caller.join();
      EXPECT_TRUE(std::holds_alternative<kv::Cancelled>(answer.get()));
    }
  }
}

}  // namespace

namespace {

// A child that moves itself into another process group (here the caller's)
// is still seen to end, and reaped; the caller's group is never signalled.
TEST(RunChild, AChildThatLeavesItsOwnGroupIsStillWaitedFor) {
  std::packaged_task<kv::ChildResult()> call([] {
    return kv::run_child({"/usr/bin/python3", "-c",
                          "import os, sys\n"
                          "os.setpgid(0, int(sys.argv[1]))\n"
                          "print(\"{'tid': 5}\")\n",
                          std::to_string(::getpgrp())});
  });
  auto answer = call.get_future();
  const double cpu_before = cpu_seconds();
  std::thread caller(std::move(call));
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "no answer 30 s after the child began";
  if (!answered) {
    caller.detach();  // it waits forever: the test process ends with it
    return;
  }
  caller.join();
  const kv::ChildResult result = answer.get();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "{'tid': 5}\n");
  EXPECT_LT(cpu_seconds() - cpu_before, 1.0) << "s of processor time during the call";
}

// A run that kills its own keeper hands its processes to the system: what
// can still be told of the run (its child and group, and what carries its
// mark) is ended all the same, and the call answers as for a killed child.
TEST(RunChild, ARunThatKillsItsKeeperIsEndedAllTheSame) {
  // This process is the service, which is no subreaper: the run's processes
  // go to the system, not to it.
  const test_support::OrphansGoElsewhere elsewhere;
  test_support::TempDir pids;
  std::packaged_task<kv::ChildResult()> call([&] {
    return kv::run_child({"/bin/sh", "-c",
                          "sleep 60 & echo $! > \"$0/grandchild\"; echo $$ > \"$0/child\"; kill -9 $PPID; sleep 60",
                          pids.str()});
  });
  auto answer = call.get_future();
  std::thread caller(std::move(call));
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "no answer 30 s after the keeper was killed";
  const pid_t child = pid_in(pids.path() / "child");
  const pid_t grandchild = pid_in(pids.path() / "grandchild");
  if (!answered) {
    for (const pid_t pid : {child, grandchild}) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    // A wait for the keeper that its end does not end has a deadline all
    // the same.
    if (answer.wait_for(korvendal::vedez::runs::kFirstWord + 60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer once the start's deadline was over";
      caller.detach();  // it waits forever: the test process ends with it
      return;
    }
  }
  caller.join();
  EXPECT_EQ(answer.get().exit_status, -SIGKILL);
  // Orphans of the system's now, ended (and soon reaped by it).
  for (int i = 0; i < 500 && (runs(child) || runs(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runs(child)) << child;
  EXPECT_FALSE(runs(grandchild)) << grandchild;
  EXPECT_EQ(kv::running_children(), 0u);
}

// The children of this process now (keepers, mostly).
std::set<pid_t> own_children() {
  std::set<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream list(it->path() / "children");
    for (pid_t pid = 0; list >> pid;) pids.insert(pid);
  }
  return pids;
}

// A run's child that writes its pid to the folder $0 and sleeps a minute.
constexpr const char* kSleepingChild = "echo $$ > \"$0/child.new\"; mv \"$0/child.new\" \"$0/child\"; exec sleep 60";

// A run below a keeper that never says a word (silent_keeper.sh), begun on
// a thread of its own: once its child has written its pid, the keeper (the
// one child of this process that was not there before) is known, and the
// start waits for its first word. However the test leaves, the keeper is
// killed and the call's thread ends.
class SilentRun {
 public:
  // The child runs `script` in sh, with the folder as $0 and `more` after it.
  explicit SilentRun(std::string script = kSleepingChild, std::vector<std::string> more = {})
      : before_(own_children()) {
    const kv::runs::KeeperOverride silent(std::string(KV_VEDEZ_FIXTURES) + "/silent_keeper.sh");
    std::vector<std::string> argv{"/bin/sh", "-c", std::move(script), pids_.str()};
    argv.insert(argv.end(), more.begin(), more.end());
    std::packaged_task<kv::ChildResult()> call([this, argv] { return kv::run_child(argv); });
    answer_ = call.get_future();
    caller_ = std::thread(std::move(call));
    // (The keeper reads its program at the start: the next runs get the real one.)
    started_ = test_support::appears(pids_.path() / "child");
    for (const pid_t pid : own_children()) {
      if (!before_.contains(pid)) keepers_.push_back(pid);
    }
  }
  ~SilentRun() {
    kill_keeper();
    if (answer_.valid() && answer_.wait_for(kv::runs::kFirstWord + 30s) != std::future_status::ready) {
      ADD_FAILURE() << "the call below a silent keeper did not end";
      caller_.detach();  // it waits for ever: the test process ends first
      return;
    }
    caller_.join();
  }
  SilentRun(const SilentRun&) = delete;
  SilentRun& operator=(const SilentRun&) = delete;

  // Whether the child started, and the keeper is the one new child of this process.
  bool started() const { return started_ && keepers_.size() == 1; }
  std::string keepers() const {
    std::string out;
    for (const pid_t pid : keepers_) {
      out += ' ';
      out += std::to_string(pid);
    }
    return out;
  }
  pid_t child() const { return test_support::pid_in(pids_.path() / "child"); }
  void kill_keeper() {
    for (const pid_t pid : keepers_) ::kill(pid, SIGKILL);
  }
  std::future<kv::ChildResult>& answer() { return answer_; }

 private:
  std::set<pid_t> before_;
  test_support::TempDir pids_;
  std::future<kv::ChildResult> answer_;
  std::thread caller_;
  bool started_ = false;
  std::vector<pid_t> keepers_;
};

// A keeper killed before its first word (it has started the run's child
// and never says so): the call answers as for a killed child, and what
// carries the run's mark is ended.
TEST(RunChild, AKeeperKilledBeforeItsFirstWordEndsTheCall) {
  const test_support::OrphansGoElsewhere elsewhere;
  SilentRun run;
  ASSERT_TRUE(run.started()) << "no child of the run within a minute, or new children of the process:"
                             << run.keepers();
  run.kill_keeper();
  const bool answered = run.answer().wait_for(30s) == std::future_status::ready;
  ASSERT_TRUE(answered) << "no answer 30 s after the keeper was killed";
  EXPECT_EQ(run.answer().get().exit_status, -SIGKILL);
  const pid_t child = run.child();
  ASSERT_GT(child, 0);
  for (int i = 0; i < 500 && runs(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runs(child)) << child;
  EXPECT_EQ(kv::running_children(), 0u);
}

// A keeper killed while the run's child replaces its program, which shows
// no environment (and so no mark) for that moment: the child is found and
// ended all the same. This child does nothing but replace its program with
// itself, so that some rounds meet it at that moment.
TEST(RunChild, AKeeperKilledWhileItsChildReplacesItsProgramEndsTheChild) {
  const test_support::OrphansGoElsewhere elsewhere;
  constexpr const char* kLoop = "exec /bin/sh -c \"$0\" \"$0\"";
  for (int round = 0; round < 10; ++round) {
    SilentRun run(std::string(kSleepingChild, std::string_view(kSleepingChild).rfind("exec")) +
                      "exec /bin/sh -c \"$1\" \"$1\"",
                  {kLoop});
    ASSERT_TRUE(run.started()) << "round " << round << ": no child of the run within a minute, or new children:"
                               << run.keepers();
    run.kill_keeper();
    const bool answered = run.answer().wait_for(30s) == std::future_status::ready;
    const pid_t child = run.child();
    if (!answered && child > 0) ::kill(child, SIGKILL);  // it would go on for good
    ASSERT_TRUE(answered) << "round " << round << ": no answer 30 s after the keeper was killed";
    EXPECT_EQ(run.answer().get().exit_status, -SIGKILL);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 500 && runs(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(child)) << "round " << round << ": " << child;
    if (runs(child)) ::kill(child, SIGKILL);
  }
  EXPECT_EQ(kv::running_children(), 0u);
}

// While a keeper has not said its first word, another run starts and
// ends, and another is cancelled, as they would alone: the wait for that
// word holds no other run. (Each takes well under a second; one held
// would wait for the silent keeper's minute.)
TEST(RunChild, ARunStartsAndIsCancelledWhileAnotherKeeperHasNotSpoken) {
  const test_support::OrphansGoElsewhere elsewhere;
  SilentRun silent;
  ASSERT_TRUE(silent.started()) << "no child of the run within a minute, or new children of the process:"
                                << silent.keepers();
  const auto t0 = Clock::now();
  std::packaged_task<kv::ChildResult()> plain([] { return kv::run_child({"/bin/sh", "-c", "exit 3"}); });
  auto plain_answer = plain.get_future();
  std::jthread plain_caller(std::move(plain));
  ASSERT_EQ(plain_answer.wait_for(30s), std::future_status::ready) << "a run's start waited for the silent keeper";
  EXPECT_EQ(plain_answer.get().exit_status, 3);
  const double plain_took = std::chrono::duration<double>(Clock::now() - t0).count();

  test_support::TempDir pids;
  std::stop_source stop;
  std::packaged_task<Outcome()> cancelled([&]() -> Outcome {
    try {
      return kv::run_child({"/bin/sh", "-c", kSleepingChild, pids.str()}, stop.get_token());
    } catch (const kv::Cancelled& e) {
      return e;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  auto cancelled_answer = cancelled.get_future();
  Caller cancelled_caller(stop, std::move(cancelled));
  ASSERT_TRUE(appears_before(pids.path() / "child", cancelled_answer)) << "the run to cancel did not start";
  const auto t1 = Clock::now();
  stop.request_stop();
  ASSERT_EQ(cancelled_answer.wait_for(30s), std::future_status::ready) << "a cancel waited for the silent keeper";
  EXPECT_TRUE(std::holds_alternative<kv::Cancelled>(cancelled_answer.get()));
  const double cancel_took = std::chrono::duration<double>(Clock::now() - t1).count();
  std::cout << "[ figures  ] beside a silent keeper: a run of 'exit 3' answered in " << plain_took
            << " s, a cancel in " << cancel_took << " s" << std::endl;
  // The silent run was waiting all along.
  EXPECT_EQ(silent.answer().wait_for(0s), std::future_status::timeout);
}

}  // namespace

// The task channel carries the ids of the tasks a run begins and the notes
// of their compiles: each note goes to the log as a warning, as it is
// written; a line longer than any of those is skipped whole, so that no
// part of it is taken for an id.
TEST(RunChild, TheTaskChannelsNotesGoToTheLogAndItsIdsComeBack) {
  kv::ChildOptions options;
  options.task_channel = true;
  const test_support::LogCapture log;
  const kv::ChildResult result = kv::run_child(
      {"sh", "-c",
       "printf '12\\nnote T1: gate one\\n' >&3; head -c 100000 /dev/zero | tr '\\0' 5 >&3; "
       "printf '\\nnote T2: gate two\\n34\\n' >&3"},
      {}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.tasks, (std::vector<std::int64_t>{12, 34}));
  EXPECT_EQ(log.text(), "warning|T1: gate one\nwarning|T2: gate two\n");
}
