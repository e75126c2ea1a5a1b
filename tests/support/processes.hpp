// The system's processes as a test sees them through /proc: a process's
// state, parent and processor time, the processes started with a given
// argument, a pid a fixture wrote to a file, the test's own processor time
// (and its thread's, which a busy machine does not stretch as it stretches
// the clock's time: what a bound of a computation's time measures).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

// A file of /proc read whole with plain calls (a stream throws when the
// process ends while it is read); nothing when it cannot be read.
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

// The fields of /proc/<pid>/stat after the command name, from the state
// (field 3) on.
inline std::optional<std::string> stat_fields(pid_t pid) {
  const auto line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  const auto close = line->rfind(')');
  if (close == std::string::npos || close + 2 >= line->size()) return std::nullopt;
  return line->substr(close + 2);
}

// The process's state letter from /proc ('Z' for a zombie), or nothing when
// no such process exists.
inline std::optional<char> state_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return (*fields)[0];
}

// Whether the process exists and is not a zombie.
inline bool runs(pid_t pid) {
  const auto s = state_of(pid);
  return s && *s != 'Z';
}

// The parent of a process (0 when there is no such process).
inline pid_t parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return 0;
  std::istringstream in(*fields);
  char state = 0;
  pid_t parent = 0;
  in >> state >> parent;
  return parent;
}

// The processor time a process has used (user and system) in seconds, as
// long as it exists (a zombie's is its whole life's).
inline std::optional<double> cpu_seconds_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  std::istringstream in(*fields);
  std::string field;
  double ticks = 0;
  // Fields 3 (the state) to 15: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The live processes one of whose arguments (the program's name among
// them) is `argument` exactly.
inline std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  const std::string needle = std::string(1, '\0') + argument + std::string(1, '\0');
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = read_proc_file(it->path() / "cmdline");
    if (cmdline && (std::string(1, '\0') + *cmdline).find(needle) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The pid a fixture wrote to `file` (0 when there is none).
inline pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Waits up to a minute for a file a fixture writes.
inline bool appears(const std::filesystem::path& file) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(file);
}

// The processor time this process has used (user and system), in seconds.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The processor time the calling thread has used, in seconds.
inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace test_support
