#include "korvendal/task/vedez/keeper/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "korvendal/task/vedez/keeper/process_tree.hpp"

extern char** environ;

namespace korvendal::vedez::keeper {

namespace {

using Clock = std::chrono::steady_clock;

// How often a child that has ended is looked at for whether its process
// group has emptied (its last members end without a word to the keeper
// when they are not its children).
constexpr auto kLook = std::chrono::milliseconds(100);

void report(char kind, long long value) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%c %lld\n", kind, value);
  // A service that has gone hears nothing; the keeper goes on.
  (void)!::send(kChannelFd, line, static_cast<std::size_t>(n), MSG_NOSIGNAL);
}

int exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;
}

// Signals every live process below the keeper; returns how many there were.
std::size_t signal_run(int sig) {
  const pid_t self = ::getpid();
  std::size_t n = 0;
  proc::each_below(
      0, [self](const proc::Process& p) { return p.parent == self; },
      [&](const proc::Process& p) {
        if (p.dead()) return;
        ::kill(p.pid, sig);
        ++n;
      });
  return n;
}

// Signals that end or stop a process by default but are neither raised by
// a fault of its own nor SIGKILL or SIGSTOP: the keeper takes them through
// its signal descriptor, so that a process of the run cannot end it by
// them.
sigset_t taken_signals() {
  sigset_t set;
  sigfillset(&set);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS, SIGKILL, SIGSTOP})
    sigdelset(&set, sig);
  return set;
}

class Keeper {
 public:
  int run(bool task_channel, char** program) {
    ::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
    // Orphans of the run come here, whatever their own parents do.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t original;
    ::sigprocmask(SIG_SETMASK, nullptr, &original);
    // Orphans are reaped here, so that their ends are seen.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
    const sigset_t taken = taken_signals();
    ::sigprocmask(SIG_BLOCK, &taken, nullptr);
    signals_ = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
      report('F', errno);
      return 0;
    }
    if (const int rc = spawn(task_channel, program, original); rc != 0) {
      report('F', rc);
      return 0;
    }
    report('S', child_);
    // The run's streams stay with the run alone: the service reads them
    // until their last writer has gone.
    if (task_channel) ::close(kTaskFd);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::close(null);
    }
    return watch();
  }

 private:
  int spawn(bool task_channel, char** program, const sigset_t& mask) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (task_channel) posix_spawn_file_actions_adddup2(&actions, kTaskFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, task_channel ? 4 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawnp(&child_, program[0], &actions, &attr, program, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
  }

  // Reaps every descendant that has ended (the child's status among them);
  // false once the keeper has none left.
  bool reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) return errno != ECHILD;
      if (info.si_pid == 0) return true;
      if (info.si_pid == child_) status_ = exit_status_of(info);
    }
  }

  bool group_lives() const { return ::kill(-child_, 0) == 0 || errno != ESRCH; }

  void terminate() {
    if (term_sent_) return;
    term_sent_ = true;
    signal_run(SIGTERM);
    kill_at_ = Clock::now() + kGrace;
  }

  void kill_now() {
    terminate();
    killing_ = true;
    next_kill_ = Clock::now();
  }

  // The signals that came; SIGCHLD needs nothing more than the reaping
  // that follows.
  void take_signals() {
    signalfd_siginfo info[16];
    for (;;) {
      const ssize_t got = ::read(signals_, info, sizeof info);
      if (got <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof info[0]; ++i) {
        const auto sig = static_cast<int>(info[i].ssi_signo);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) terminate();
      }
    }
  }

  void take_commands() {
    char buf[64];
    const ssize_t got = ::recv(kChannelFd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      // The service has gone: so does its run.
      channel_open_ = false;
      terminate();
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == kTerminate) terminate();
      if (buf[i] == kKill) kill_now();
    }
  }

  int watch() {
    for (;;) {
      const bool left = reap();
      if (status_ && !ended_ && (!left || term_sent_ || !group_lives())) {
        ended_ = true;
        report('E', *status_);
        // What the run left behind ends with it.
        if (left) terminate();
      }
      if (!left) return 0;
      auto now = Clock::now();
      if (term_sent_ && !killing_ && now >= kill_at_) kill_now();
      if (killing_ && now >= next_kill_) {
        signal_run(SIGKILL);
        // Each look twice as long after the one before, up to half a
        // second: a process that will not end costs a few looks.
        next_kill_ = Clock::now() + kill_nap_;
        kill_nap_ = std::min(kill_nap_ * 2, std::chrono::milliseconds(500));
      }
      now = Clock::now();
      auto wake = Clock::time_point::max();
      if (term_sent_) wake = killing_ ? next_kill_ : kill_at_;
      if (status_ && !ended_) wake = std::min(wake, now + kLook);
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(left_ms + 1, 0, 60'000));
      }
      pollfd fds[2] = {{signals_, POLLIN, 0}, {channel_open_ ? kChannelFd : -1, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) continue;
      if (fds[0].revents != 0) take_signals();
      if (fds[1].fd >= 0 && fds[1].revents != 0) take_commands();
    }
  }

  int signals_ = -1;
  pid_t child_ = -1;
  std::optional<int> status_;
  bool ended_ = false;  // "E" reported
  bool channel_open_ = true;
  bool term_sent_ = false;
  bool killing_ = false;
  Clock::time_point kill_at_{};
  Clock::time_point next_kill_{};
  std::chrono::milliseconds kill_nap_{25};
};

}  // namespace

int keep_run(int argc, char** argv) {
  int at = 1;
  const bool task_channel = at < argc && std::strcmp(argv[at], "--task-channel") == 0;
  if (task_channel) ++at;
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0 || ::fcntl(kChannelFd, F_GETFD) < 0) {
    std::fprintf(stderr,
                 "usage: %s [--task-channel] -- PROGRAM [ARGUMENT...]\n"
                 "(started by the korvendal service for each workflow run, with its channel at descriptor %d)\n",
                 kProgram, kChannelFd);
    return 2;
  }
  return Keeper().run(task_channel, argv + at + 1);
}

}  // namespace korvendal::vedez::keeper
