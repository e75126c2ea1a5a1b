// call_interface of a workflow whose builtin prints a task-id line: the
// `vedez run` child from its start to the task id read back, beside Debian's
// python3 doing the same in the same run (subprocess.run of the same program
// with the same arguments, re.search of the task-id pattern,
// ast.literal_eval), timed inside one long-lived python3 process.
//
// Both sides are timed alike and in turn: kRounds rounds of kPerRound
// launches each of ours, python3's and the bare spawn-wait-read of the same
// child (run_child, no parsing), so that the machine's load, which comes and
// goes, falls on all of them alike; the first round warms up and is dropped.
// Everything runs on the processor the benchmark starts on (the python3 peer
// and every child inherit that), so both sides meet the same core. Each side
// counts the median of its launches.
//
// Goal: ours / python3 <= 1.0, with one launch under 10 ms.
// Counters: ms_per_launch (ours, p50), python_ms_per_launch (p50),
// bare_child_ms (p50; ours minus it is our side's own cost), x_faster
// (python3 / ours). KV_BENCH_NO_PYTHON=1 skips the python3 side.
//
// BM_run_start: what the run's keeper costs. run_child of /bin/true (the
// keeper started, the child started below it, the run's end reported and
// the keeper reaped) beside the same program started and waited for
// directly (posix_spawn, a pipe for its output, waitpid), in turn, in rounds
// on one processor as above. Counters: keeper_run_ms and direct_ms (p50),
// keeper_cost_ms (their difference).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "korvendal/task/vedez/base.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "support/pinned_here.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 21;
constexpr int kPerRound = 15;

struct Setup {
  fs::path dir;
  Setup() {
    dir = fs::temp_directory_path() / ("kv-launch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_symlink(KV_VEDEZ_TID, dir / "bin/vedez");
    std::ofstream(dir / "tid.py") << "calibrate = builtin('bench.print_tid')\nanalyze = None\ndepends = []\n";
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
    fs::current_path(dir);
    spdlog::set_level(spdlog::level::off);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Debian's python3, started once: each line "N" sent to it runs N launches
// and answers their seconds on one line.
class PythonPeer {
 public:
  PythonPeer() {
    if (std::getenv("KV_BENCH_NO_PYTHON")) return;
    const fs::path file = setup().dir / "peer.py";
    std::ofstream(file) << "import ast, re, subprocess, sys, time\n"
                           "pat = re.compile(r\"(\\{.*?'tid'.*?:.*?\\d+.*?\\})\")\n"
                           "for line in sys.stdin:\n"
                           "    times = []\n"
                           "    for _ in range(int(line)):\n"
                           "        t = time.perf_counter()\n"
                           "        p = subprocess.run(['vedez', 'run', 'tid.py'], capture_output=True, text=True)\n"
                           "        m = pat.search(p.stdout)\n"
                           "        d = ast.literal_eval(m.group(1))\n"
                           "        times.append(time.perf_counter() - t)\n"
                           "        assert d['tid'] == 1\n"
                           "    print(' '.join(map(repr, times)), flush=True)\n";
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::execl("/usr/bin/python3", "python3", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
  }
  ~PythonPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return in_ && out_; }

  // Per-launch milliseconds of n launches; empty when the peer failed.
  std::vector<double> launches(int n) {
    std::vector<double> ms;
    if (!running()) return ms;
    std::fprintf(in_, "%d\n", n);
    std::fflush(in_);
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    std::istringstream words(line);
    for (double s; words >> s;) ms.push_back(s * 1e3);
    if (static_cast<int>(ms.size()) != n) ms.clear();
    return ms;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

template <class F>
void time_launches(int n, std::vector<double>& ms, F&& launch) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    launch();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

double p50(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_call_interface(benchmark::State& state) {
  setup();
  const bench_support::PinnedHere pinned;
  PythonPeer python;
  std::vector<double> ours, peer, bare;
  bool peer_ok = python.running();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> o, p, b;
      time_launches(kPerRound, o, [] {
        if (!korvendal::vedez::call_interface("tid.py", false).is_int()) std::abort();
      });
      if (peer_ok) {
        p = python.launches(kPerRound);
        peer_ok = !p.empty();
      }
      time_launches(kPerRound, b, [] { korvendal::vedez::run_child({"vedez", "run", "tid.py"}); });
      if (round == 0) continue;
      ours.insert(ours.end(), o.begin(), o.end());
      peer.insert(peer.end(), p.begin(), p.end());
      bare.insert(bare.end(), b.begin(), b.end());
    }
  }
  const double our_ms = p50(ours);
  state.counters["ms_per_launch"] = our_ms;
  state.counters["bare_child_ms"] = p50(bare);
  if (peer_ok) {
    const double peer_ms = p50(peer);
    state.counters["python_ms_per_launch"] = peer_ms;
    state.counters["x_faster"] = peer_ms / our_ms;
  }
}
BENCHMARK(BM_call_interface)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// /bin/true started and waited for with nothing between: its output on a
// pipe read to its end, as a run's is.
void direct_true() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[64];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_run_start(benchmark::State& state) {
  setup();
  const bench_support::PinnedHere pinned;
  std::vector<double> kept, direct;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> k, d;
      time_launches(kPerRound, k, [] {
        if (korvendal::vedez::run_child({"/bin/true"}).exit_status != 0) std::abort();
      });
      time_launches(kPerRound, d, direct_true);
      if (round == 0) continue;
      kept.insert(kept.end(), k.begin(), k.end());
      direct.insert(direct.end(), d.begin(), d.end());
    }
  }
  state.counters["keeper_run_ms"] = p50(kept);
  state.counters["direct_ms"] = p50(direct);
  state.counters["keeper_cost_ms"] = p50(kept) - p50(direct);
}
BENCHMARK(BM_run_start)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
