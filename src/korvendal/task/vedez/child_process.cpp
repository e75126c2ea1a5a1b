#include "korvendal/task/vedez/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "korvendal/task/vedez/process_table.hpp"

extern char** environ;

namespace korvendal::vedez {

namespace {

constexpr auto kGrace = std::chrono::seconds(3);
// How long the pipes are still read once the run's process group is gone,
// for what its last processes wrote; whatever holds them open after that is
// no reason to wait.
constexpr auto kDrain = std::chrono::seconds(2);
// How often a run is looked at when nothing else wakes the wait: whether
// its group has emptied after the child ended, or (without a descriptor for
// the child) whether the child has ended.
constexpr auto kLook = std::chrono::milliseconds(100);

// A pipe whose ends close with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw base::OSError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

[[noreturn]] void spawn_failed(int err, const std::string& program) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + program + "'";
  if (err == ENOENT) throw base::FileNotFoundError(text);
  if (err == EACCES || err == EPERM) throw base::PermissionError(text);
  throw base::OSError(text);
}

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
  timespec t{0, ms * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---- a run's processes.
//
// A run is its child's process group, and whatever the child started that
// left the group: every process that carries the run's mark in its
// environment (each child's environment gets one), and, while the run is the
// only one, any orphan the process adopted (it is the subreaper of its
// children's descendants) that lives in a session other than the process's
// own. Only processes started after the child count. A descendant that both
// leaves the group and drops the mark is not followed; the wait for the
// pipes it holds still ends (see kDrain).

constexpr std::string_view kRunMarkVariable = "KORVENDAL_WORKFLOW_RUN";

struct RunFilter {
  pid_t group = 0;  // a process group that belongs to the run (0: none)
  std::string_view mark;  // the run's environment entry, or a prefix of the entries of several
  bool mark_is_prefix = false;
  bool adopted = false;  // whether the process's adopted orphans from other sessions count
  std::uint64_t started = 0;  // processes started earlier do not count
};

// Calls `visit(process)` for every process of the run, zombies included.
// Safe in a signal handler.
template <class Visit>
void each_run_process(const RunFilter& run, Visit&& visit) {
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
std::size_t signal_run(const RunFilter& run, int sig) {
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
std::atomic<std::size_t> running{0};
// Threads between starting a child and entering its group in the table.
std::atomic<int> spawning{0};

std::size_t enter_group(pid_t pgid, std::uint64_t started) {
  ++running;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pid_t empty = 0;
    if (groups[i].compare_exchange_strong(empty, pgid)) {
      starts[i].store(started);
      return i;
    }
  }
  return groups.size();  // more children than places: this one is not ended at exit
}

void leave_group(std::size_t slot) {
  if (slot < groups.size()) {
    starts[slot].store(0);
    groups[slot].store(0);
  }
  --running;
}

// Whether the child that leads the group still runs (a zombie does not).
bool leader_runs(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// "KORVENDAL_WORKFLOW_RUN=<this process>-", the start of the marks of all
// its runs, into `out` (64 bytes). Safe in a signal handler.
std::string_view marks_of_this_process(char* out) {
  std::memcpy(out, kRunMarkVariable.data(), kRunMarkVariable.size());
  std::size_t at = kRunMarkVariable.size();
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
RunFilter all_runs(char* mark_buffer) {
  RunFilter all;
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
bool wait_runs(const RunFilter& all, long ms) {
  for (long waited = 0;; waited += 50) {
    bool any = false;
    for (const auto& g : groups) {
      const pid_t p = g.load();
      if (p != 0 && leader_runs(p)) any = true;
    }
    if (!any && signal_run(all, 0) == 0) return true;
    if (waited >= ms) return false;
    nap_ms(50);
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
  end_all_children();
  errno = saved;
  // The handler was reset on entry: the signal, raised again, ends the
  // process as it would have without us once this handler returns.
  ::raise(sig);
}

void at_exit() { end_all_children(); }

// Once per process: the children end with it, and the process becomes the
// parent of their orphaned descendants, so that what leaves a run's process
// group stays where it can be found and reaped (a process forked from this
// one does not inherit that, hence the check by process id).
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
  static std::atomic<pid_t> reaper{0};
  const pid_t self = ::getpid();
  if (reaper.exchange(self) != self) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The environment of a child: the caller's, with the run's mark and a task
// channel at descriptor 3 when asked for (an inherited value of either is
// dropped).
std::vector<char*> child_environment(std::vector<std::string>& storage, bool task_channel,
                                     const std::string& mark) {
  std::vector<char*> out;
  const std::string channel = std::string(kTaskChannelVariable) + "=";
  const std::string marked = std::string(kRunMarkVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, channel.c_str(), channel.size()) == 0) continue;
    if (std::strncmp(*e, marked.c_str(), marked.size()) == 0) continue;
    out.push_back(*e);
  }
  if (task_channel) storage.push_back(channel + "3");
  storage.push_back(mark);
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The last `limit` bytes of a stream, in at most twice that memory.
struct Tail {
  std::size_t limit;
  std::string text;
  bool cut = false;
  void add(const char* data, std::size_t n) {
    if (limit == 0) {
      cut = cut || n > 0;
      return;
    }
    if (n >= limit) {
      cut = cut || !text.empty() || n > limit;
      text.assign(data + (n - limit), limit);
      return;
    }
    text.append(data, n);
    if (text.size() > 2 * limit) trim();
  }
  void trim() {
    if (text.size() <= limit) return;
    text.erase(0, text.size() - limit);
    cut = true;
  }
};

// Whole lines of standard output for the caller's watcher; a line longer
// than `limit` is skipped.
struct Lines {
  std::size_t limit;
  const std::function<bool(std::string_view)>& sink;
  std::string line;
  bool skipping = false;
  bool done = !sink;
  void add(const char* data, std::size_t n) {
    if (done) return;
    for (std::size_t i = 0; i < n;) {
      const void* hit = std::memchr(data + i, '\n', n - i);
      const void* cr = std::memchr(data + i, '\r', n - i);
      if (cr != nullptr && (hit == nullptr || cr < hit)) hit = cr;
      const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
      if (!skipping) {
        if (line.size() + (end - i) > limit) {
          skipping = true;
          line.clear();
        } else {
          line.append(data + i, end - i);
        }
      }
      if (!hit) break;
      if (!skipping && !sink(line)) {
        done = true;
        line.clear();
        return;
      }
      line.clear();
      skipping = false;
      i = end + 1;
    }
  }
  void finish() {
    if (!done && !skipping && !line.empty()) sink(line);
  }
};

// Task ids, one per line, from the task channel.
struct TaskIds {
  std::string pending;
  std::vector<std::int64_t> ids;
  void add(const char* data, std::size_t n) {
    pending.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::int64_t id = 0;
      const auto [p, ec] = std::from_chars(pending.data() + start, pending.data() + nl, id);
      if (ec == std::errc() && p == pending.data() + nl && ids.size() < 4096) ids.push_back(id);
    }
    pending.erase(0, start);
    if (pending.size() > 64) pending.clear();
  }
};

// A descriptor that becomes readable when the child ends (-1 where the
// system has none; the child is then looked at every kLook).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// One child and what its run started: ends them, sees the group empty and
// reaps what is this process's to reap.
class Run {
 public:
  using Clock = std::chrono::steady_clock;

  Run(pid_t child, std::string mark, std::uint64_t started, std::size_t slot)
      : child_(child), mark_(std::move(mark)), started_(started), slot_(slot) {}

  pid_t child() const { return child_; }
  bool group_gone() const { return group_gone_; }
  const std::optional<int>& status() const { return status_; }
  bool term_sent() const { return term_sent_; }
  Clock::time_point kill_at() const { return kill_at_; }

  // SIGTERM to the group and the rest of the run, once; SIGKILL is due
  // after the grace.
  void terminate() {
    if (term_sent_) return;
    signal(SIGTERM);
    term_sent_ = true;
    kill_at_ = Clock::now() + kGrace;
  }

  void kill() { signal(SIGKILL); }

  // Reaps what of the group has ended (the child's status among it); true
  // once the child has ended and its group is empty.
  bool look() {
    if (group_gone_) return true;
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

  // Ends whatever of the run still runs (SIGTERM unless sent already,
  // SIGKILL when the grace is over), waits for the child and reaps the
  // rest.
  void finish() {
    if (!over_ && live() > 0) {
      terminate();
      while (Clock::now() < kill_at_ && live() > 0) nap_ms(std::chrono::milliseconds(kLook).count());
      if (live() > 0) {
        kill();
        for (int i = 0; i < 20 && live() > 0; ++i) nap_ms(std::chrono::milliseconds(kLook).count());
      }
    }
    if (!status_) status_ = wait_child(child_);
    reap();
  }

  // Leaving early (an exception): everything of the run is killed at once.
  void abandon() {
    kill();
    if (!status_) status_ = wait_child(child_);
    for (int i = 0; i < 20 && live() > 0; ++i) nap_ms(std::chrono::milliseconds(kLook).count());
    reap();
  }

 private:
  RunFilter filter() const {
    RunFilter f;
    f.group = group_gone_ ? 0 : child_;
    f.mark = mark_;
    // Adopted orphans are told apart from another run's only by their
    // mark; while this run is the only one, they are its own.
    f.adopted = running.load() == 1;
    f.started = started_;
    return f;
  }

  void signal(int sig) {
    if (!group_gone_) ::kill(-child_, sig);
    signal_run_processes(sig);
  }

  // Signals (0: only counts) the live processes of the run and notes them
  // for reaping.
  std::size_t signal_run_processes(int sig) {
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

  std::size_t live() { return signal_run_processes(0); }

  // Reaps the run's ended processes that are this process's children
  // (orphans it adopted), and no other child.
  void reap() {
    look();
    // Most often the process has no ended child left at all.
    siginfo_t any{};
    if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) return;
    const RunFilter f = filter();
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

  pid_t child_;
  std::string mark_;
  std::uint64_t started_;
  std::size_t slot_;
  std::optional<int> status_;
  bool group_gone_ = false;
  bool term_sent_ = false;
  bool over_ = false;  // nothing of the run was found after its group had gone
  Clock::time_point kill_at_{};
  std::vector<pid_t> seen_;
};

}  // namespace

void end_all_children() {
  // A child started a moment ago is in the table once its starter is done
  // (the starter blocks the stop signals meanwhile, so this never runs in
  // its place).
  for (int waited = 0; spawning.load() > 0 && waited < 2000; waited += 5) nap_ms(5);
  if (running.load() == 0) return;
  char mark[64];
  const RunFilter all = all_runs(mark);
  signal_groups(SIGTERM);
  signal_run(all, SIGTERM);
  const bool ended = wait_runs(all, static_cast<long>(std::chrono::milliseconds(kGrace).count()));
  // Whatever the children left behind, in their groups or not, goes too.
  signal_groups(SIGKILL);
  signal_run(all, SIGKILL);
  if (!ended) wait_runs(all, 1000);
}

std::size_t running_children() { return running.load(); }

ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop, const ChildOptions& options) {
  watch_process_end();
  Pipe out, err, wake;
  std::optional<Pipe> tasks;
  if (options.task_channel) tasks.emplace();
  const bool stoppable = stop.stop_possible();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (tasks) posix_spawn_file_actions_adddup2(&actions, tasks->fd[1], 3);
  // Descriptors the process left inheritable (the HTTP transport's listening
  // and connection sockets among them) stay with the process: a child that
  // outlives a call would otherwise hold the port and the client's
  // connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, tasks ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static std::atomic<std::uint64_t> serial{0};
  const std::string mark =
      std::string(kRunMarkVariable) + "=" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = child_environment(env_storage, options.task_channel, mark);
  // Until the child is in the table, a stop of the process waits (see
  // end_all_children) and is not handled on this thread; the child starts
  // with the signal mask the thread had.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ++spawning;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  posix_spawnattr_setsigmask(&attr, &before);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  proc::Process started;
  if (rc == 0) proc::read(pid, started);
  const std::size_t slot = rc == 0 ? enter_group(pid, started.started) : groups.size();
  --spawning;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) spawn_failed(rc, argv[0]);
  struct Leave {
    std::size_t slot;
    ~Leave() { leave_group(slot); }
  } leave{slot};
  Run run(pid, mark, started.started, slot);
  // Leaving by an exception ends the run at once.
  struct Abandon {
    Run& run;
    bool armed = true;
    ~Abandon() {
      if (armed) run.abandon();
    }
  } abandon{run};
  out.close_write();
  err.close_write();
  if (tasks) tasks->close_write();
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd{open_pidfd(pid)};

  // A stop request wakes the poll below through its own pipe.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stoppable) {
    const int wfd = wake.fd[1];
    on_stop.emplace(stop, std::function<void()>([wfd] {
                      const char c = 1;
                      [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                    }));
  }

  using Clock = std::chrono::steady_clock;
  constexpr auto never = Clock::time_point::max();
  const auto started_at = Clock::now();
  const bool limited = options.time_limit.count() > 0;
  const auto deadline = limited ? started_at + options.time_limit : never;
  Tail out_tail{options.out_tail, {}}, err_tail{options.err_tail, {}};
  Lines lines{options.out_tail, options.on_line};
  TaskIds ids;
  bool cancelled = false, timed_out = false, stop_seen = false, kill_due = false;
  // Once the group is gone (or killed), the pipes are read until then.
  auto drain_end = never;
  const auto drain = [&] {
    if (drain_end == never) drain_end = Clock::now() + kDrain;
  };
  const auto end_run = [&] {
    run.terminate();
    kill_due = true;
  };
  const auto reading = [&] { return out.fd[0] >= 0 || err.fd[0] >= 0 || (tasks && tasks->fd[0] >= 0); };
  std::vector<char> buf(65536);
  // Until the pipes are closed and the child has ended, or the drain is over.
  while (reading() || !run.status()) {
    const auto now = Clock::now();
    if (now >= drain_end) break;
    auto wake_at = std::min(drain_end, (cancelled || timed_out) ? never : deadline);
    if (kill_due) wake_at = std::min(wake_at, run.kill_at());
    // The group's last processes end without a word: they are looked for.
    if (run.status() ? !run.group_gone() : pidfd.fd < 0) wake_at = std::min(wake_at, now + kLook);
    int timeout = -1;
    if (wake_at != never) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    pollfd fds[5] = {{out.fd[0], POLLIN, 0},
                     {err.fd[0], POLLIN, 0},
                     {tasks ? tasks->fd[0] : -1, POLLIN, 0},
                     {stoppable && !stop_seen ? wake.fd[0] : -1, POLLIN, 0},
                     {run.status() ? -1 : pidfd.fd, POLLIN, 0}};
    const int n = ::poll(fds, 5, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        const auto size = static_cast<std::size_t>(got);
        if (i == 0) {
          out_tail.add(buf.data(), size);
          lines.add(buf.data(), size);
        } else if (i == 1) {
          err_tail.add(buf.data(), size);
        } else {
          ids.add(buf.data(), size);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out : i == 1 ? err : *tasks).close_read();
      }
    }
    // A stop is seen once: its byte stays in the pipe, which is no longer
    // watched.
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      stop_seen = true;
      if (!cancelled && !timed_out) {
        cancelled = true;
        end_run();
      }
    }
    if (!cancelled && !timed_out && Clock::now() >= deadline) {
      timed_out = true;
      end_run();
    }
    if (kill_due && Clock::now() >= run.kill_at()) {
      run.kill();
      kill_due = false;
      drain();
    }
    // The child has ended and its group is empty: the run is over, and
    // what it left behind elsewhere is ended while the pipes drain.
    if ((fds[4].fd >= 0 && fds[4].revents != 0) || run.status() || pidfd.fd < 0) {
      if (run.look() && drain_end == never) {
        drain();
        if (!run.term_sent()) end_run();
      }
    }
  }
  lines.finish();
  // Ids written just before the end.
  if (tasks && tasks->fd[0] >= 0) {
    ::fcntl(tasks->fd[0], F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(tasks->fd[0], buf.data(), buf.size())) > 0;)
      ids.add(buf.data(), static_cast<std::size_t>(got));
  }
  abandon.armed = false;
  run.finish();
  ChildResult result;
  result.exit_status = *run.status();
  out_tail.trim();
  err_tail.trim();
  result.out = std::move(out_tail.text);
  result.err = std::move(err_tail.text);
  result.out_cut = out_tail.cut;
  result.err_cut = err_tail.cut;
  result.tasks = std::move(ids.ids);
  if (cancelled) throw Cancelled("the workflow run was cancelled", std::move(result.out), std::move(result.tasks));
  if (timed_out) {
    throw TimedOut("the child ran longer than its time limit and was ended", std::move(result.out),
                   std::move(result.tasks));
  }
  return result;
}

}  // namespace korvendal::vedez
