/*
 * Starts a child with fork and execv, optionally feeds it standard input, and collects its
 * standard output and error through three pipes until both close or the time limit passes. Only
 * the child applies the working directory and environment changes. The parent then polls, writing
 * the input and reading output in chunks of up to 4096 bytes. The exit code is the child's own
 * status, or -1 if it was killed at the deadline or ended by a signal.
 */
#include "korvendal/cli/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kvtest {

namespace {

// Turns a failed step into a runtime_error that names the step.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("process: ") + what + " failed");
}

}  // namespace

std::string built_executable(const std::string& name) {
  const char* dir = std::getenv("KORVENDAL_BINARY_DIR");
  // An environment variable takes precedence over the build-time KORVENDAL_BINARY_DIR.
  return std::string(dir ? dir : KORVENDAL_BINARY_DIR) + "/bin/" + name;
}

Outcome run(std::vector<std::string> argv) {
  Launch l;
  l.argv = std::move(argv);
  return run(l);
}

Outcome run(const Launch& launch) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC, every pipe end closes at exec except the copies made on 0, 1 and 2. Without
  // it, the child would hold its own write ends and the parent would never see end of file.
  must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
       "pipe");
  std::vector<char*> argv;
  // The array is built before fork from strings that outlive the exec. execv needs it terminated
  // by a null pointer.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child exits with 126 if chdir fails and 127 if execv returns, so it never goes on into
    // the parent's code.
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : launch.env) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome o;
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once so the child sees end of file. Otherwise it is made
  // non-blocking, so a full pipe can't stall the loop while the child's output waits to be read.
  if (launch.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(launch.timeout_ms);
  bool out_open = true, err_open = true, killed = false;
  ::signal(SIGPIPE, SIG_IGN);
  // Loops until both output pipes have reported end of file.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline passes, the child is killed and reading stops. Any output collected so far
    // is kept.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 200)));
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        // Writes as much as the pipe accepts. SIGPIPE is ignored, so a child that closed stdin
        // makes write return an error instead of ending this process. The pipe is then closed, as
        // it also is once all input is sent.
        ssize_t k = ::write(in_fd, launch.input.data() + written, launch.input.size() - written);
        if (k > 0) written += static_cast<std::size_t>(k);
        if (k < 0 || written == launch.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out[0];
      // A read of 0 (end of file) or an error marks that stream closed. Hang-up also sets revents,
      // so a closed pipe reaches this read.
      if (k <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? o.out : o.err).append(buf, static_cast<std::size_t>(k));
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child ended by SIGSEGV or killed here gives -1.
  o.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return o;
}

}  // namespace kvtest
