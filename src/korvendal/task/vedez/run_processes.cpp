#include "korvendal/task/vedez/run_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/errors.hpp"
#include "korvendal/task/vedez/keeper/process_table.hpp"
#include "korvendal/task/vedez/keeper/process_tree.hpp"

#ifndef KV_BUILD_BIN_DIR
#define KV_BUILD_BIN_DIR ""
#endif

namespace korvendal::vedez::runs {

namespace {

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
// Threads between starting a keeper and counting its run.
std::atomic<int> spawning{0};

// Held while a keeper is started, from the reaping of the keepers left to
// end until the new one is in the table: two starts never reap one keeper,
// nor empty a slot that the other has just taken. A keeper's first word is
// awaited without it: other runs start, and are cancelled, meanwhile.
std::mutex& starting() {
  static std::mutex m;
  return m;
}

// The keepers this process has started and not reaped: their pids (0: a
// free slot, -1: one being filled), whether the run that started one has
// left it to end by itself, and how many `end_all` calls are signalling
// one (it is not reaped meanwhile, so that its pid stays its own).
constexpr int kMaxKeepers = 1024;
std::atomic<pid_t> keepers[kMaxKeepers];
std::atomic<bool> left_to_end[kMaxKeepers];
std::atomic<int> signalling[kMaxKeepers];

int claim_slot() {
  for (int i = 0; i < kMaxKeepers; ++i) {
    pid_t free = 0;
    if (keepers[i].compare_exchange_strong(free, -1)) return i;
  }
  return -1;
}

bool is_keeper(pid_t pid) {
  for (const auto& k : keepers) {
    if (k.load() == pid) return true;
  }
  return false;
}

// Empties a keeper's slot and reaps the keeper, which has ended or is about
// to.
void reap_keeper_in(int slot, pid_t pid) {
  left_to_end[slot] = false;
  keepers[slot] = 0;
  while (signalling[slot].load() > 0) ::sched_yield();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Reaps the keepers left to end by themselves that have ended (and that no
// `end_all` is signalling, one interrupted by a handler among them).
void reap_left_keepers() {
  for (int i = 0; i < kMaxKeepers; ++i) {
    if (!left_to_end[i].load() || signalling[i].load() > 0) continue;
    const pid_t pid = keepers[i].load();
    siginfo_t info{};
    if (pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      reap_keeper_in(i, pid);
    }
  }
}

// The children the process had as it started (its program began with
// them, through exec), with their start, so that a later process that
// takes one's pid is not taken for it; kept by the process that noted them.
struct Inherited {
  pid_t pid;
  std::uint64_t started;
};
constexpr std::size_t kMaxInherited = 1024;
Inherited inherited[kMaxInherited];
std::size_t inherited_count = 0;
pid_t inherited_by = 0;

void note_inherited() {
  inherited_by = ::getpid();
  const auto add = [](pid_t pid) {
    proc::Process p;
    if (inherited_count < kMaxInherited && proc::read(pid, p) && p.parent == inherited_by)
      inherited[inherited_count++] = {pid, p.started};
  };
  // Only one thread runs this early, and every child is its.
  const std::string path = "/proc/self/task/" + std::to_string(inherited_by) + "/children";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    proc::each([&](const proc::Process& p) {
      if (p.parent == inherited_by) add(p.pid);
    });
    return;
  }
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    pid_t pid = 0;
    const auto [next, ec] = std::from_chars(at, end, pid);
    if (ec == std::errc()) add(pid);
    at = next + 1;
  }
}

// Before main, while the process has only the children it began with.
const bool inherited_noted = (note_inherited(), true);

bool inherited_child(const proc::Process& p) {
  if (inherited_by != ::getpid()) return false;
  for (std::size_t i = 0; i < inherited_count; ++i) {
    if (inherited[i].pid == p.pid && inherited[i].started == p.started) return true;
  }
  return false;
}

// Signals the process's live keepers (SIGTERM, once, asks one to end its
// run; every call wakes one that a signal stopped, and only such a one: a
// keeper that is ending may be in its leak check, which a SIGCONT would
// hold up for ever) and the processes it started itself with everything
// below them; returns how many of them lived. Safe in a signal handler.
std::size_t signal_own(int sig) {
  const pid_t self = ::getpid();
  std::size_t n = 0;
  for (int i = 0; i < kMaxKeepers; ++i) {
    ++signalling[i];
    const pid_t pid = keepers[i].load();
    proc::Process p;
    if (pid > 0 && proc::read(pid, p) && !p.dead()) {
      ++n;
      if (sig == SIGTERM) ::kill(pid, SIGTERM);
      proc::continue_if_stopped(p);
    }
    --signalling[i];
  }
  proc::each_below(
      0, [self](const proc::Process& p) { return p.parent == self && !is_keeper(p.pid) && !inherited_child(p); },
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

[[noreturn]] void spawn_failed(int err, const std::string& program) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + program + "'";
  if (err == ENOENT) throw base::FileNotFoundError(text);
  if (err == EACCES || err == EPERM) throw base::PermissionError(text);
  throw base::OSError(text);
}

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void watch_process_end() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)inherited_noted;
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

void spawn_begins() { ++spawning; }

void spawn_ends() { --spawning; }

void enter() { ++running_count; }

void leave() { --running_count; }

std::size_t running() { return running_count.load(); }

namespace {

// The program of a KeeperOverride (none: the keeper's own).
std::mutex& override_mu() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& override_slot() {
  static std::optional<std::string> program;
  return program;
}

}  // namespace

KeeperOverride::KeeperOverride(std::string program) {
  const std::lock_guard hold(override_mu());
  previous_ = std::exchange(override_slot(), std::move(program));
}

KeeperOverride::~KeeperOverride() {
  const std::lock_guard hold(override_mu());
  override_slot() = std::move(previous_);
}

std::string keeper_program() {
  {
    const std::lock_guard hold(override_mu());
    if (override_slot()) return *override_slot();
  }
  static const std::string path = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path beside = ec ? fs::path(keeper::kProgram) : exe.parent_path() / keeper::kProgram;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    const std::string build_tree = KV_BUILD_BIN_DIR;
    if (!build_tree.empty()) {
      const fs::path built = fs::path(build_tree) / keeper::kProgram;
      if (::access(built.c_str(), X_OK) == 0) return built.string();
    }
    return beside.string();
  }();
  return path;
}

void end_all() {
  // A run started a moment ago is counted once its starter is done (the
  // starter blocks the stop signals meanwhile, so this never runs in its
  // place).
  for (int waited = 0; spawning.load() > 0 && waited < 2000; waited += 5) nap_ms(5);
  if (signal_own(SIGTERM) > 0) {
    const auto grace_over = std::chrono::steady_clock::now() + kGrace;
    Backoff backoff;
    while (std::chrono::steady_clock::now() < grace_over && signal_own(0) > 0) backoff.nap(grace_over);
    // Whatever is left; the keepers kill their runs themselves, and end
    // once nothing of them is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (Backoff again; signal_own(SIGKILL) > 0 && std::chrono::steady_clock::now() < until;) again.nap(until);
  }
  reap_left_keepers();
}

Run::Run(const std::vector<std::string>& argv, char* const* envp, Streams streams, const sigset_t& mask,
         std::string mark, int stop)
    : mark_(std::move(mark)) {
  std::unique_lock hold(starting());
  reap_left_keepers();
  const std::string program = keeper_program();
  slot_ = claim_slot();
  if (slot_ < 0) {
    throw base::OSError("cannot start " + argv.at(0) + ": " + std::to_string(kMaxKeepers) +
                        " workflow runs go on already");
  }
  const auto release = [this] { keepers[slot_] = 0; };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int err = errno;
    release();
    throw base::OSError(std::string("cannot make a channel for a workflow run: ") + std::strerror(err));
  }
  channel_ = pair[0];
  // The keeper's descriptors lie above those it gets them at, so that
  // placing one does not overwrite another. Both ends of the channel close
  // on exec: no other program this process starts holds them.
  Fd theirs{::fcntl(pair[1], F_DUPFD_CLOEXEC, 10)};
  ::close(pair[1]);
  Fd tasks{streams.tasks >= 0 ? ::fcntl(streams.tasks, F_DUPFD_CLOEXEC, 10) : -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, keeper::kChannelFd);
  if (tasks.fd >= 0) posix_spawn_file_actions_adddup2(&actions, tasks.fd, keeper::kTaskFd);
  // Descriptors the process left inheritable (the HTTP transport's
  // listening and connection sockets among them) stay with the process: a
  // run that outlives a call would otherwise hold the port and the client's
  // connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, tasks.fd >= 0 ? keeper::kTaskFd + 1 : keeper::kTaskFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: what the terminal sends the process's group is the
  // process's to handle.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args{const_cast<char*>(program.c_str())};
  if (streams.tasks >= 0) args.push_back(const_cast<char*>("--task-channel"));
  args.push_back(const_cast<char*>("--"));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = (theirs.fd < 0 || (streams.tasks >= 0 && tasks.fd < 0))
                     ? errno
                     : ::posix_spawn(&keeper_, program.c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The keeper's end is the keeper's alone: the channel ends when the
  // keeper does.
  ::close(theirs.fd);
  theirs.fd = -1;
  if (tasks.fd >= 0) ::close(tasks.fd);
  tasks.fd = -1;
  if (rc != 0) {
    ::close(channel_);
    release();
    spawn_failed(rc, program);
  }
  keepers[slot_] = keeper_;
  hold.unlock();
  // The keeper's first word: its child has started, or could not be. A
  // stop leaves the run to the caller, who ends it as it ends any run.
  const auto until = Clock::now() + kFirstWord;
  int failed = 0;
  bool stopped = false;
  while (child_ < 0 && failed == 0 && channel_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{channel_, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left + 1, 60'000)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && p[1].revents != 0) {
      stopped = true;
      break;
    }
    if (n > 0) read();
    if (reports_.size() > 2 && reports_[0] == 'F' && reports_.find('\n') != std::string::npos)
      failed = std::max(1, std::atoi(reports_.c_str() + 2));
  }
  if (child_ >= 0 || (stopped && failed == 0 && channel_ >= 0)) return;
  if (failed != 0) {
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
    reap_keeper_in(slot_, keeper_);
    spawn_failed(failed, argv.at(0));
  }
  if (channel_ >= 0) {
    // A keeper that says nothing: it and whatever it started are killed.
    kill();
    wait_keeper(Clock::now() + std::chrono::seconds(2));
    if (channel_ >= 0) {
      ::close(channel_);
      channel_ = -1;
      left_to_end[slot_] = true;
    } else {
      reap_keeper_in(slot_, keeper_);
    }
    throw base::OSError("the keeper of a workflow run (" + program + ") did not report the start of " + argv.at(0) +
                        " within " + std::to_string(kFirstWord.count()) + " s");
  }
  // The keeper has ended without a word; `read` has ended what carries
  // the run's mark. One that a signal killed may have started the child:
  // the run is over, as one whose keeper is killed later.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(keeper_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return;
  reap_keeper_in(slot_, keeper_);
  throw base::OSError("the keeper of a workflow run (" + program + ") ended before it started " + argv.at(0));
}

Run::~Run() {
  if (channel_ >= 0) ::close(channel_);
  if (keeper_ > 0) left_to_end[slot_] = true;
}

void Run::read() {
  char buf[256];
  for (;;) {
    const ssize_t got = ::recv(channel_, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) break;
    reports_.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = reports_.find('\n')) != std::string::npos; reports_.erase(0, nl + 1)) {
      // "S <pid>", "E <status>"; an "F <errno>" stays for the start to read.
      if (reports_[0] == 'F') return;
      int value = 0;
      if (nl < 2 || std::from_chars(reports_.data() + 2, reports_.data() + nl, value).ec != std::errc()) continue;
      if (reports_[0] == 'S') {
        child_ = value;
        proc::Process p;
        if (proc::read(child_, p)) child_started_ = p.started;
      } else if (reports_[0] == 'E') {
        status_ = value;
      }
    }
  }
  // The keeper has ended.
  ::close(channel_);
  channel_ = -1;
  keeper_ended_ = true;
  if (!status_) end_without_keeper();
}

void Run::send(char command) {
  if (channel_ < 0) return;
  (void)!::send(channel_, &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A keeper that something stopped hears it all the same (one that runs
  // gets no SIGCONT: see signal_own).
  proc::Process p;
  if (proc::read(keeper_, p)) proc::continue_if_stopped(p);
}

void Run::terminate() {
  if (term_sent_) return;
  send(keeper::kTerminate);
  term_sent_ = true;
  kill_at_ = Clock::now() + kGrace;
}

void Run::kill() { send(keeper::kKill); }

bool Run::wait_keeper(Clock::time_point until) {
  while (channel_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{channel_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) read();
  }
  return true;
}

void Run::finish() {
  if (channel_ >= 0) {
    terminate();
    if (!wait_keeper(kill_at_)) {
      kill();
      wait_keeper(Clock::now() + std::chrono::seconds(2));
    }
  }
  reap_keeper();
}

void Run::abandon() {
  if (channel_ >= 0) {
    terminate();
    kill();
    wait_keeper(Clock::now() + std::chrono::seconds(2));
  }
  reap_keeper();
}

void Run::reap_keeper() {
  // A run whose last processes cannot end yet (stuck in the kernel, say):
  // its keeper goes on killing them, and is reaped once it has ended.
  if (!status_) status_ = -SIGKILL;
  if (channel_ >= 0) return;
  reap_keeper_in(slot_, keeper_);
  keeper_ = -1;
}

void Run::end_without_keeper() {
  // What can still be told of the run: its child, the child's group, and
  // what carries the run's mark, with everything below those.
  const auto until = Clock::now() + std::chrono::seconds(2);
  const auto kill_run = [this] {
    std::size_t n = 0;
    proc::each_below(
        child_started_,
        [this](const proc::Process& p) {
          return p.pid == child_ || p.group == child_ || (!p.dead() && proc::environment_has(p.pid, mark_, false));
        },
        [&](const proc::Process& p) {
          if (p.dead()) return;
          ::kill(p.pid, SIGKILL);
          ++n;
        });
    return n;
  };
  // A process that is replacing its program shows no environment until the
  // new one is laid out: one met at that moment would be passed over. The
  // scans go on, a few milliseconds apart, until they have found nothing
  // for kSettle (enough scans to meet even a process that does nothing but
  // replace its program outside that moment).
  constexpr auto kSettle = std::chrono::seconds(1);
  auto settled = Clock::now() + kSettle;
  while (Clock::now() < until) {
    if (kill_run() > 0) {
      settled = Clock::now() + kSettle;
    } else if (Clock::now() >= settled) {
      break;
    }
    nap_ms(2);
  }
  status_ = -SIGKILL;
}

}  // namespace korvendal::vedez::runs
