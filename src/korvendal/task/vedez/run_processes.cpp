#include "korvendal/task/vedez/run_processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "korvendal/task/vedez/process_table.hpp"
#include "korvendal/task/vedez/process_tree.hpp"

namespace korvendal::vedez::runs {

// Which processes belong to a run.
struct Filter {
  pid_t child = 0;  // the run's child, until it is reaped (0: none)
  pid_t group = 0;  // the child's process group, until it is gone (0: none)
  std::string_view mark;  // the run's environment entry
  bool adopted = false;  // whether the process's adopted orphans count
  std::uint64_t started = 0;  // processes started earlier do not count
  const std::vector<proc::Process>* earlier = nullptr;  // the process's children as the run began
};

namespace {

int exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return -1;
}

int wait_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status_of(info);
}

void nap_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Naps between looks at the system's processes, each twice as long as the
// one before up to half a second: an end is seen soon, and a process that
// will not end costs a few looks, however many processes there are.
struct Backoff {
  long ms = 25;
  // Naps, until `until` at the latest.
  void nap(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    nap_ms(std::clamp<long>(static_cast<long>(std::min<long long>(left.count() + 1, ms)), 1, ms));
    ms = std::min(ms * 2, 500L);
  }
};

std::atomic<std::size_t> running_count{0};
// Threads between starting a child and counting it.
std::atomic<int> spawning{0};

// Held from the start of a child until it is counted, and while a run looks
// for adopted processes.
std::mutex& starting() {
  static std::mutex m;
  return m;
}

// Whether `p` is a child the process had as the run began (started in the
// same clock tick as the run's child, say).
bool earlier_child(const Filter& run, const proc::Process& p) {
  return std::any_of(run.earlier->begin(), run.earlier->end(),
                     [&](const proc::Process& e) { return e.pid == p.pid && e.started == p.started; });
}

// Signals the live processes below this one; returns how many there were.
// Safe in a signal handler.
std::size_t signal_below(int sig) {
  const pid_t self = ::getpid();
  std::size_t n = 0;
  proc::each_below(
      0, [self](const proc::Process& p) { return p.parent == self; },
      [&](const proc::Process& p) {
        if (p.dead()) return;
        if (sig != 0) ::kill(p.pid, sig);
        ++n;
      });
  return n;
}

void on_stop_signal(int sig) {
  const int saved = errno;
  end_all();
  errno = saved;
  // The handler was reset on entry: the signal, raised again, ends the
  // process as it would have without us once this handler returns.
  ::raise(sig);
}

void at_exit() { end_all(); }

}  // namespace

void watch_process_end() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(at_exit);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = on_stop_signal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND | SA_RESTART;
      ::sigaction(sig, &act, nullptr);
    }
  });
  // A process forked from this one does not inherit being the subreaper.
  static std::atomic<pid_t> reaper{0};
  const pid_t self = ::getpid();
  if (reaper.exchange(self) != self) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void spawn_begins() {
  starting().lock();
  ++spawning;
}

void spawn_ends() {
  --spawning;
  starting().unlock();
}

void enter() { ++running_count; }

void leave() { --running_count; }

std::size_t running() { return running_count.load(); }

std::vector<proc::Process> children_now() {
  std::vector<proc::Process> children;
  const pid_t self = ::getpid();
  proc::each([&](const proc::Process& p) {
    if (p.parent == self) children.push_back(p);
  });
  return children;
}

void end_all() {
  // A child started a moment ago is counted once its starter is done (the
  // starter blocks the stop signals meanwhile, so this never runs in its
  // place).
  for (int waited = 0; spawning.load() > 0 && waited < 2000; waited += 5) nap_ms(5);
  if (signal_below(SIGTERM) == 0) return;
  const auto grace_over = std::chrono::steady_clock::now() + kGrace;
  Backoff backoff;
  while (std::chrono::steady_clock::now() < grace_over && signal_below(0) > 0) backoff.nap(grace_over);
  // Whatever is left, and whatever a subreaper below handed up as it ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (Backoff again; signal_below(SIGKILL) > 0 && std::chrono::steady_clock::now() < until;) again.nap(until);
}

Run::Run(pid_t child, std::string mark, std::uint64_t started, std::vector<proc::Process> earlier)
    : child_(child), mark_(std::move(mark)), started_(started), earlier_(std::move(earlier)) {}

void Run::terminate() {
  if (term_sent_) return;
  signal(SIGTERM);
  term_sent_ = true;
  kill_at_ = Clock::now() + kGrace;
}

bool Run::look() {
  if (group_gone_) return true;
  // The child first: it may have moved to another group.
  if (!status_) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == child_) {
      status_ = exit_status_of(info);
    }
  }
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
    if (info.si_pid == child_) status_ = exit_status_of(info);
  }
  if (status_ && ::kill(-child_, 0) != 0 && errno == ESRCH) group_gone_ = true;
  return group_gone_;
}

void Run::finish() {
  if (!over_ && live() > 0) {
    terminate();
    Backoff backoff;
    while (Clock::now() < kill_at_ && live() > 0) backoff.nap(kill_at_);
    kill_until_gone(Clock::now() + std::chrono::seconds(2));
  }
  if (!status_) status_ = wait_child(child_);
  reap();
}

void Run::abandon() {
  kill();
  if (!status_) status_ = wait_child(child_);
  kill_until_gone(Clock::now() + std::chrono::seconds(2));
  reap();
}

void Run::kill_until_gone(Clock::time_point until) {
  Backoff backoff;
  while (signal(SIGKILL) > 0 && Clock::now() < until) backoff.nap(until);
}

Filter Run::filter() const {
  Filter f;
  // Once reaped, the child's number, and then its group's, may be taken
  // again by a stranger.
  f.child = status_ ? 0 : child_;
  f.group = group_gone_ ? 0 : child_;
  f.mark = mark_;
  // Adopted orphans are told apart from another run's only by their
  // mark; while this run is the only one, they are its own.
  f.adopted = running_count.load() == 1;
  f.started = started_;
  f.earlier = &earlier_;
  return f;
}

std::size_t Run::signal(int sig) {
  if (!group_gone_) ::kill(-child_, sig);
  return signal_run_processes(sig);
}

std::size_t Run::signal_run_processes(int sig) {
  const std::lock_guard hold(starting());
  const Filter f = filter();
  const pid_t self = ::getpid();
  std::size_t n = 0;
  proc::each_below(
      f.started,
      [&](const proc::Process& p) {
        return p.pid == f.child || (f.group != 0 && p.group == f.group) || (f.adopted && p.parent == self && !earlier_child(f, p)) ||
               (!p.dead() && proc::environment_has(p.pid, f.mark, false));
      },
      [&](const proc::Process& p) {
        if (p.dead()) return;
        if (sig != 0) ::kill(p.pid, sig);
        if (seen_.size() < 4096 && std::find(seen_.begin(), seen_.end(), p.pid) == seen_.end()) seen_.push_back(p.pid);
        ++n;
      });
  // With the group gone, nothing of the run can start again.
  if (group_gone_ && n == 0) over_ = true;
  return n;
}

void Run::reap() {
  look();
  // Most often the process has no ended child left at all.
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) return;
  const std::lock_guard hold(starting());
  const Filter f = filter();
  const pid_t self = ::getpid();
  proc::each([&](const proc::Process& p) {
    if (!p.dead() || p.parent != self || p.started < f.started) return;
    const bool of_run = (f.group != 0 && p.group == f.group) || (f.adopted && !earlier_child(f, p)) ||
                        std::find(seen_.begin(), seen_.end(), p.pid) != seen_.end();
    siginfo_t info{};
    if (of_run) ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG);
  });
}

}  // namespace korvendal::vedez::runs
