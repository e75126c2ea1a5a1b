#include "korvendal/task/vedez/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "korvendal/task/vedez/run_processes.hpp"

extern char** environ;

namespace korvendal::vedez {

namespace {

// How long the pipes are still read once the run's process group is gone,
// for what its last processes wrote; whatever holds them open after that is
// no reason to wait.
constexpr auto kDrain = std::chrono::seconds(2);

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

// The environment of a child: the caller's, with the run's mark and a task
// channel at descriptor 3 when asked for (an inherited value of either is
// dropped).
std::vector<char*> child_environment(std::vector<std::string>& storage, bool task_channel,
                                     const std::string& mark) {
  std::vector<char*> out;
  const std::string channel = std::string(kTaskChannelVariable) + "=";
  const std::string marked = std::string(runs::kMarkVariable) + "=";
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

// The task channel's lines: the id of each task the child begins, and
// "note " and a note of a task's compiles (platform/razud/runner.hpp),
// which goes to the log as the child's own log has it. A line longer than
// any of those is skipped.
struct TaskChannel {
  static constexpr std::size_t kLongestLine = std::size_t{64} << 10;
  std::string pending;
  bool skipping = false;
  std::vector<std::int64_t> ids;
  void add(const char* data, std::size_t n) {
    pending.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (std::exchange(skipping, false)) continue;
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      pending.clear();
      skipping = true;
    }
  }
  void line(std::string_view text) {
    constexpr std::string_view kNote = "note ";
    if (text.starts_with(kNote)) {
      spdlog::warn("{}", text.substr(kNote.size()));
      return;
    }
    std::int64_t id = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && p == text.data() + text.size() && ids.size() < 4096) ids.push_back(id);
  }
};

}  // namespace

void end_all_children() {
  const bool runs_went_on = runs::running() > 0;
  runs::end_all();
  if (!runs_went_on) return;
  // The calls whose runs have just ended return before the process goes on
  // stopping, and have a moment to answer.
  const auto nap = [](long ms) {
    timespec t{0, ms * 1'000'000L};
    ::nanosleep(&t, nullptr);
  };
  for (int waited = 0; runs::running() > 0 && waited < 3000; waited += 5) nap(5);
  nap(250);
}

std::size_t running_children() { return runs::running(); }

ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop, const ChildOptions& options) {
  // A run whose stop has come already never starts.
  if (stop.stop_requested()) throw Cancelled("the workflow run was cancelled", {});
  runs::watch_process_end();
  Pipe out, err, wake;
  std::optional<Pipe> tasks;
  if (options.task_channel) tasks.emplace();
  const bool stoppable = stop.stop_possible();

  static std::atomic<std::uint64_t> serial{0};
  const std::string mark =
      std::string(runs::kMarkVariable) + "=" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = child_environment(env_storage, options.task_channel, mark);
  // Until the run is counted, a stop of the process waits (see
  // end_all_children) and is not handled on this thread; the child starts
  // with the signal mask the thread had.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  // A stop request wakes the waits below through its own pipe.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stoppable) {
    const int wfd = wake.fd[1];
    on_stop.emplace(stop, std::function<void()>([wfd] {
                      const char c = 1;
                      [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                    }));
  }
  runs::spawn_begins();
  std::optional<runs::Run> started;
  try {
    started.emplace(argv, envp.data(), runs::Run::Streams{out.fd[1], err.fd[1], tasks ? tasks->fd[1] : -1}, before,
                    mark, stoppable ? wake.fd[0] : -1);
    runs::enter();
  } catch (...) {
    runs::spawn_ends();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  runs::spawn_ends();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  struct Leave {
    ~Leave() { runs::leave(); }
  } leave;
  runs::Run& run = *started;
  // Leaving by an exception ends the run at once.
  struct Abandon {
    runs::Run& run;
    bool armed = true;
    ~Abandon() {
      if (armed) run.abandon();
    }
  } abandon{run};
  out.close_write();
  err.close_write();
  if (tasks) tasks->close_write();


  using Clock = std::chrono::steady_clock;
  constexpr auto never = Clock::time_point::max();
  const auto started_at = Clock::now();
  const bool limited = options.time_limit.count() > 0;
  const auto deadline = limited ? started_at + options.time_limit : never;
  Tail out_tail{options.out_tail, {}}, err_tail{options.err_tail, {}};
  Lines lines{options.out_tail, options.on_line};
  TaskChannel ids;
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
    int timeout = -1;
    if (wake_at != never) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    pollfd fds[5] = {{out.fd[0], POLLIN, 0},
                     {err.fd[0], POLLIN, 0},
                     {tasks ? tasks->fd[0] : -1, POLLIN, 0},
                     {stoppable && !stop_seen ? wake.fd[0] : -1, POLLIN, 0},
                     {run.channel(), POLLIN, 0}};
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
    if (fds[4].fd >= 0 && fds[4].revents != 0) run.read();
    if (run.group_gone() && drain_end == never) {
      drain();
      if (!run.term_sent()) end_run();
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
