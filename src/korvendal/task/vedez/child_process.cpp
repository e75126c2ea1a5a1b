#include "korvendal/task/vedez/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

extern char** environ;

namespace korvendal::vedez {

namespace {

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

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop) {
  Pipe out, err, wake;
  const bool stoppable = stop.stop_possible();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Descriptors the process left inheritable (the HTTP transport's listening
  // and connection sockets among them) stay with the process: a child that
  // outlives a call would otherwise hold the port and the client's
  // connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (stoppable) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) spawn_failed(rc, argv[0]);
  out.close_write();
  err.close_write();

  // A stop request wakes the poll below through its own pipe.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stoppable) {
    const int wfd = wake.fd[1];
    on_stop.emplace(stop, std::function<void()>([wfd] {
                      const char c = 1;
                      [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                    }));
  }

  ChildResult result;
  bool cancelled = false;
  bool kill_pending = false;
  auto kill_at = std::chrono::steady_clock::now();
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {wake.fd[0], POLLIN, 0}};
    const int timeout = kill_pending ? 100 : -1;
    const int n = ::poll(fds, stoppable ? 3 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out : err).close_read();
      }
    }
    if (stoppable && fds[2].revents != 0 && !cancelled) {
      cancelled = true;
      ::kill(-pid, SIGTERM);
      kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      kill_pending = true;
    }
    if (kill_pending && std::chrono::steady_clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      kill_pending = false;
    }
  }
  result.exit_status = wait_child(pid);
  if (cancelled) throw Cancelled("the workflow run was cancelled", std::move(result.out));
  return result;
}

}  // namespace korvendal::vedez
