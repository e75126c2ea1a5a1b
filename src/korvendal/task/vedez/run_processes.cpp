#include "korvendal/task/vedez/run_processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "korvendal/task/vedez/process_table.hpp"

namespace korvendal::vedez::runs {

// Which processes belong to a run (or to every run of this process).
struct Filter {
  pid_t group = 0;  // a process group that belongs to the run (0: none)
  std::string_view mark;  // the run's environment entry, or a prefix of the entries of several
  bool mark_is_prefix = false;
  bool adopted = false;  // whether the process's adopted orphans from other sessions count
  std::uint64_t started = 0;  // processes started earlier do not count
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

// ---- a run's processes, as the header says.

// Calls `visit(process)` for every process of the run, zombies included.
// Safe in a signal handler.
template <class Visit>
void each_run_process(const Filter& run, Visit&& visit) {
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  proc::each([&](const proc::Process& p) {
    if (p.started < run.started) return;
    const bool in_run = (run.group != 0 && p.group == run.group) ||
                        (run.adopted && p.parent == self && p.session != session) ||
                        (!p.dead() && proc::environment_has(p.pid, run.mark, run.mark_is_prefix));
    if (in_run) visit(p);
  });
}

// Signals the live processes of the run; returns how many there were.
std::size_t signal_run(const Filter& run, int sig) {
  std::size_t n = 0;
  each_run_process(run, [&](const proc::Process& p) {
    if (p.dead()) return;
    if (sig != 0) ::kill(p.pid, sig);
    ++n;
  });
  return n;
}

// ---- the process groups of the running children, for the end of the
// process. Fixed tables of atomics, so that a signal handler may read them.

std::array<std::atomic<pid_t>, 1024> groups{};        // 0 once a group is gone
std::array<std::atomic<std::uint64_t>, 1024> starts{};  // when each child started
std::atomic<std::size_t> running_count{0};
// Threads between starting a child and entering its group in the table.
std::atomic<int> spawning{0};

// Whether the child that leads the group still runs (a zombie does not).
bool leader_runs(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// "KORVENDAL_WORKFLOW_RUN=<this process>-", the start of the marks of all
// its runs, into `out` (64 bytes). Safe in a signal handler.
std::string_view marks_of_this_process(char* out) {
  std::memcpy(out, kMarkVariable.data(), kMarkVariable.size());
  std::size_t at = kMarkVariable.size();
  out[at++] = '=';
  char digits[24];
  int n = 0;
  for (auto v = static_cast<unsigned long>(::getpid()); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '-';
  return {out, at};
}

// The processes of every running child: those that left their groups, the
// groups being signalled apart.
Filter all_runs(char* mark_buffer) {
  Filter all;
  all.mark = marks_of_this_process(mark_buffer);
  all.mark_is_prefix = true;
  all.adopted = true;
  all.started = ~std::uint64_t{0};
  for (const auto& s : starts) {
    const std::uint64_t t = s.load();
    if (t != 0 && t < all.started) all.started = t;
  }
  if (all.started == ~std::uint64_t{0}) all.started = 0;
  return all;
}

// Waits up to `ms` for every child in the table, and everything its run
// started, to end.
bool wait_runs(const Filter& all, long ms) {
  Backoff backoff;
  for (long waited = 0;;) {
    bool any = false;
    for (const auto& g : groups) {
      const pid_t p = g.load();
      if (p != 0 && leader_runs(p)) any = true;
    }
    if (!any && signal_run(all, 0) == 0) return true;
    if (waited >= ms) return false;
    waited += backoff.ms;
    backoff.nap();
  }
}

void signal_groups(int sig) {
  for (const auto& g : groups) {
    const pid_t p = g.load();
    if (p != 0) ::kill(-p, sig);
  }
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

void spawn_begins() { ++spawning; }
void spawn_ends() { --spawning; }

std::size_t enter(pid_t pgid, std::uint64_t started) {
  ++running_count;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pid_t empty = 0;
    if (groups[i].compare_exchange_strong(empty, pgid)) {
      starts[i].store(started);
      return i;
    }
  }
  return groups.size();  // more children than places: this one is not ended at exit
}

void leave(std::size_t slot) {
  if (slot < groups.size()) {
    starts[slot].store(0);
    groups[slot].store(0);
  }
  --running_count;
}

std::size_t running() { return running_count.load(); }

void end_all() {
  // A child started a moment ago is in the table once its starter is done
  // (the starter blocks the stop signals meanwhile, so this never runs in
  // its place).
  for (int waited = 0; spawning.load() > 0 && waited < 2000; waited += 5) nap_ms(5);
  if (running_count.load() == 0) return;
  char mark[64];
  const Filter all = all_runs(mark);
  signal_groups(SIGTERM);
  signal_run(all, SIGTERM);
  const bool ended = wait_runs(all, static_cast<long>(std::chrono::milliseconds(kGrace).count()));
  // Whatever the children left behind, in their groups or not, goes too.
  signal_groups(SIGKILL);
  signal_run(all, SIGKILL);
  if (!ended) wait_runs(all, 1000);
}

Run::Run(pid_t child, std::string mark, std::uint64_t started, std::size_t slot)
    : child_(child), mark_(std::move(mark)), started_(started), slot_(slot) {}

void Run::terminate() {
  if (term_sent_) return;
  signal(SIGTERM);
  term_sent_ = true;
  kill_at_ = Clock::now() + kGrace;
}

void Run::kill() { signal(SIGKILL); }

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
  if (status_ && ::kill(-child_, 0) != 0 && errno == ESRCH) {
    group_gone_ = true;
    // The number may now be taken again: the end of the process must not
    // signal a stranger's group.
    if (slot_ < groups.size()) groups[slot_].store(0);
  }
  return group_gone_;
}

void Run::finish() {
  if (!over_ && live() > 0) {
    terminate();
    Backoff backoff;
    while (Clock::now() < kill_at_ && live() > 0) backoff.nap(kill_at_);
    if (live() > 0) {
      kill();
      wait_gone(Clock::now() + std::chrono::seconds(2));
    }
  }
  if (!status_) status_ = wait_child(child_);
  reap();
}

void Run::abandon() {
  kill();
  if (!status_) status_ = wait_child(child_);
  wait_gone(Clock::now() + std::chrono::seconds(2));
  reap();
}

void Run::wait_gone(Clock::time_point until) {
  Backoff backoff;
  while (live() > 0 && Clock::now() < until) backoff.nap(until);
}

Filter Run::filter() const {
  Filter f;
  f.group = group_gone_ ? 0 : child_;
  f.mark = mark_;
  // Adopted orphans are told apart from another run's only by their
  // mark; while this run is the only one, they are its own.
  f.adopted = running_count.load() == 1;
  f.started = started_;
  return f;
}

void Run::signal(int sig) {
  if (!group_gone_) ::kill(-child_, sig);
  signal_run_processes(sig);
}

std::size_t Run::signal_run_processes(int sig) {
  std::size_t n = 0;
  each_run_process(filter(), [&](const proc::Process& p) {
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
  const Filter f = filter();
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  proc::each([&](const proc::Process& p) {
    if (!p.dead() || p.parent != self || p.started < f.started) return;
    const bool of_run = (f.group != 0 && p.group == f.group) || (f.adopted && p.session != session) ||
                        std::find(seen_.begin(), seen_.end(), p.pid) != seen_.end();
    siginfo_t info{};
    if (of_run) ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG);
  });
}

}  // namespace korvendal::vedez::runs
