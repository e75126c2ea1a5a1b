#include "korvendal/task/vedez/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace korvendal::vedez {

namespace {

constexpr auto kGrace = std::chrono::seconds(3);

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

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// ---- the process groups of the running children, for the end of the
// process. A fixed table of atomics, so that a signal handler may read it.

std::array<std::atomic<pid_t>, 1024> groups{};
std::atomic<std::size_t> running{0};
// Threads between starting a child and entering its group in the table.
std::atomic<int> spawning{0};

std::size_t enter_group(pid_t pgid) {
  ++running;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pid_t empty = 0;
    if (groups[i].compare_exchange_strong(empty, pgid)) return i;
  }
  return groups.size();  // more children than places: this one is not ended at exit
}

void leave_group(std::size_t slot) {
  if (slot < groups.size()) groups[slot].store(0);
  --running;
}

// Whether the child that leads the group still runs (a zombie does not).
bool leader_runs(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void nap_ms(long ms) {
  timespec t{0, ms * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Waits up to `ms` for every child in the table to end.
bool wait_groups(long ms) {
  for (long waited = 0;; waited += 20) {
    bool any = false;
    for (const auto& g : groups) {
      const pid_t p = g.load();
      if (p != 0 && leader_runs(p)) any = true;
    }
    if (!any) return true;
    if (waited >= ms) return false;
    nap_ms(20);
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

// Once per process: the children end with it.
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
}

// The environment of a child with a task channel at descriptor 3.
std::vector<char*> child_environment(std::vector<std::string>& storage, bool task_channel) {
  std::vector<char*> out;
  const std::string prefix = std::string(kTaskChannelVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    out.push_back(*e);
  }
  if (task_channel) {
    storage.push_back(prefix + "3");
    out.push_back(storage.back().data());
  }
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

}  // namespace

void end_all_children() {
  // A child started a moment ago is in the table once its starter is done
  // (the starter blocks the stop signals meanwhile, so this never runs in
  // its place).
  for (int waited = 0; spawning.load() > 0 && waited < 2000; waited += 5) nap_ms(5);
  signal_groups(SIGTERM);
  const bool ended = wait_groups(static_cast<long>(std::chrono::milliseconds(kGrace).count()));
  // Whatever the children left behind in their groups goes too.
  signal_groups(SIGKILL);
  if (!ended) wait_groups(1000);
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
  std::vector<std::string> env_storage;
  env_storage.reserve(1);
  std::vector<char*> envp = child_environment(env_storage, options.task_channel);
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
  const std::size_t slot = rc == 0 ? enter_group(pid) : groups.size();
  --spawning;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) spawn_failed(rc, argv[0]);
  struct Leave {
    std::size_t slot;
    ~Leave() { leave_group(slot); }
  } leave{slot};
  out.close_write();
  err.close_write();
  if (tasks) tasks->close_write();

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
  const auto started = Clock::now();
  const bool limited = options.time_limit.count() > 0;
  const auto deadline = limited ? started + options.time_limit : Clock::time_point::max();
  Tail out_tail{options.out_tail, {}}, err_tail{options.err_tail, {}};
  Lines lines{options.out_tail, options.on_line};
  TaskIds ids;
  bool cancelled = false, timed_out = false, kill_pending = false;
  auto kill_at = Clock::now();
  const auto end_group = [&] {
    ::kill(-pid, SIGTERM);
    kill_at = Clock::now() + kGrace;
    kill_pending = true;
  };
  std::vector<char> buf(65536);
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || (tasks && tasks->fd[0] >= 0)) {
    pollfd fds[4] = {{out.fd[0], POLLIN, 0},
                     {err.fd[0], POLLIN, 0},
                     {tasks ? tasks->fd[0] : -1, POLLIN, 0},
                     {stoppable ? wake.fd[0] : -1, POLLIN, 0}};
    const auto now = Clock::now();
    auto wake_at = kill_pending ? kill_at : (cancelled || timed_out) ? Clock::time_point::max() : deadline;
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    const int n = ::poll(fds, 4, timeout);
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
    if (stoppable && fds[3].revents != 0 && !cancelled && !timed_out) {
      cancelled = true;
      end_group();
    }
    if (!cancelled && !timed_out && Clock::now() >= deadline) {
      timed_out = true;
      end_group();
    }
    if (kill_pending && Clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      kill_pending = false;
    }
  }
  lines.finish();
  // Ids written just before the end.
  if (tasks && tasks->fd[0] >= 0) {
    ::fcntl(tasks->fd[0], F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(tasks->fd[0], buf.data(), buf.size())) > 0;)
      ids.add(buf.data(), static_cast<std::size_t>(got));
  }
  ChildResult result;
  result.exit_status = wait_child(pid);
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
