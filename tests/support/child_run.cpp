/*
 * Runs a callable in a forked child under optional processor-time and address-space limits, then
 * reaps the child and reports its exit code or ending signal, peak resident memory and processor
 * time. apply sets the limits inside the child before the body runs, and address_space_bytes lets
 * the address-space limit be an allowance on top of what the child already uses.
 */
#include "support/child_run.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

namespace test_support {

// Reads the first field of statm, the total program size in pages, and scales it by the page size;
// if the file cannot be read, pages stays 0.
long long address_space_bytes() {
  std::ifstream in("/proc/self/statm");
  long long pages = 0;
  in >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

namespace {

void apply(const ChildLimits& limits) {
  if (limits.cpu_seconds > 0) {
    // The soft limit is the requested seconds and the hard limit one second more, so the child
    // first gets SIGXCPU and then SIGKILL.
    const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
  if (limits.address_space_mb > 0) {
    // Example: a child already mapping 200 MiB that asks for 64 gets a limit of 264 MiB.
    const auto bytes = static_cast<rlim_t>(address_space_bytes() + limits.address_space_mb * (1LL << 20));
    const rlimit as{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &as);
  }
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

}  // namespace

ChildRun run_in_child(const std::function<int()>& body, ChildLimits limits) {
  // Flushes before forking so that output still buffered is not written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 99 when apply or the body throws.
    int code = 99;
    try {
      apply(limits);
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    // _exit skips stdio flushing, so the child's output is flushed here.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ChildRun r;
  // A failed fork gives the defaults: exit_code -1 and signal 0.
  if (pid < 0) return r;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  r.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace test_support
