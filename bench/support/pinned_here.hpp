// Keeps the calling thread on one processor, and so every thread and process
// it starts while this lives (they inherit the affinity); its own set again
// afterwards. The processor is the one of its set that was idle longest over
// a tenth of a second (other work on the machine comes and goes), else the
// one it runs on. A benchmark that times its side and a peer in turn pins
// both this way, so that they meet the same core, and a call that hands work
// between threads or processes pays no wake-up of another core.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

class PinnedHere {
 public:
  PinnedHere() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    int cpu = quietest();
    if (cpu < 0) cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedHere() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;

 private:
  // Idle time per processor ("cpuN ... idle" of /proc/stat), -1 where unknown.
  static std::vector<long long> idle_times() {
    std::vector<long long> idle;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream in(line.substr(3));
      std::size_t n;
      long long user, nice, system, idle_ticks;
      if (!(in >> n >> user >> nice >> system >> idle_ticks)) continue;
      if (idle.size() <= n) idle.resize(n + 1, -1);
      idle[n] = idle_ticks;
    }
    return idle;
  }

  int quietest() const {
    const auto a = idle_times();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto b = idle_times();
    int best = -1;
    long long most = -1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] < 0 || b[i] < 0 || !CPU_ISSET(i, &before_)) continue;
      if (b[i] - a[i] > most) {
        most = b[i] - a[i];
        best = static_cast<int>(i);
      }
    }
    return best;
  }

  cpu_set_t before_;
  bool pinned_ = false;
};

}  // namespace bench_support
