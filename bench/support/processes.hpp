// The programs of the build as a benchmark starts them: loopback ports
// that were free a moment ago, a link to a loopback port, a child process
// with its own arguments, environment and folder (stopped with SIGTERM and
// waited for when it goes out of scope, or earlier by stop(), which says how
// long the stop took, or by wait() when it ends of itself), a wait for a
// child's port to answer, and a field of a process's memory as its status
// gives it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

// `n` loopback ports that were free a moment ago, none the same: each is
// held until all are found.
inline std::vector<int> free_ports(int n) {
  std::vector<int> fds, ports;
  for (int k = 0; k < n; ++k) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0) fds.push_back(fd);
    ports.push_back(port);
  }
  for (const int fd : fds) ::close(fd);
  return ports;
}

inline int free_port() { return free_ports(1)[0]; }

// A link to 127.0.0.1:port, or -1.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

inline bool answers(int port) {
  const int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A child process in `dir` with the given arguments and extra environment;
// its output goes nowhere.
class Child {
 public:
  Child(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> env) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child to end of itself: its exit status, or -1 when it
  // did not exit (a signal ended it, or it had been waited for already).
  int wait() {
    int status = 0;
    const bool exited = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }
  // SIGTERM, and the milliseconds until the child has ended (0 when it had
  // been stopped already).
  double stop() {
    if (pid_ <= 0) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  pid_t pid_ = -1;
};

// Whether the child's port answers within two minutes (false at once when
// the child ends).
inline bool wait_for(int port, const Child& child) {
  for (int i = 0; i < 2400 && child.alive(); ++i) {
    if (answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A field of /proc/PID/status in megabytes ("VmHWM": the highest resident
// memory since the process began, or since reset_peak), or -1.
inline double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// Makes the process's VmHWM start again from what it holds now.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace bench_support
