// Runs razud-standin as a child process for the tests that need a real
// server on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sanitizer.hpp"
#include "support/stop_server.hpp"

namespace razud_test {

class StandinProcess {
 public:
  // Starts the server with `args` (after the program name) and waits until
  // it prints the port it listens on (a minute at most; ten in a sanitizer
  // build, where a start that migrates a large state file takes two). `in_child` runs in the child before
  // the program starts (resource limits, for example). `run_under`: a
  // command that runs the program (given after it, with `args`) in its
  // stead.
  explicit StandinProcess(std::vector<std::string> args, std::function<void()> in_child = {},
                          std::vector<std::string> run_under = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string bin = std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Its log goes nowhere, except in a sanitizer build: whatever the
      // sanitizer's runtime says outside its report files lands in the
      // test's output.
      if (!*kvtest::kSanitizers) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
      }
      if (in_child) in_child();
      std::vector<char*> argv;
      for (auto& a : run_under) argv.push_back(a.data());
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    const std::string line = read_line(*kvtest::kSanitizers ? std::chrono::seconds(600) : std::chrono::seconds(60));
    const auto colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
      stop(SIGKILL);
      throw std::runtime_error("razud-standin did not start: '" + line + "'");
    }
    port_ = std::stoi(line.substr(colon + 1));
  }

  // Stops a server still running, which must end normally.
  ~StandinProcess() {
    kvtest::stop_server(pid_, "razud-standin");
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends a signal to the server (by its process id) and reaps it; returns
  // its wait status.
  int stop(int sig) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// A link to the server on the loopback port, or -1; with `receive_buffer`,
// one whose system takes that little at a time (as a slow reader's).
inline int open_link(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A figure of /proc/PID/status ("VmRSS", "VmHWM"), in kB; -1 when absent.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sends `lines` to the server on a link of their own and returns the first
// `answers` lines it answers (fewer when it closes the link first).
inline std::vector<std::string> exchange(int port, const std::string& lines, std::size_t answers) {
  const int fd = open_link(port);
  if (fd < 0) return {};
  ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
  std::string got;
  std::vector<std::string> out;
  char buf[4096];
  while (out.size() < answers) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = got.find('\n')) != std::string::npos) {
      out.push_back(got.substr(0, nl));
      got.erase(0, nl + 1);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace razud_test
