// call_interface of a workflow whose builtin prints a task-id line: the
// `vedez run` child from its start to the task id read back, beside Debian's
// python3 doing the same in the same run (subprocess.run of the same program,
// re.search of the task-id pattern, ast.literal_eval), timed in one child
// python3 process.
//
// Goal: ours / python3 <= 1.0, with one launch under 10 ms.
// Counters: ms_per_launch (ours), python_ms_per_launch, x_faster
// (python3 / ours). KV_BENCH_NO_PYTHON=1 skips the python3 run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "korvendal/task/vedez/base.hpp"

namespace {

namespace fs = std::filesystem;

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

// Mean milliseconds per launch of python3's subprocess.run + re.search +
// ast.literal_eval over `n` launches, or a negative number without python3.
double python_ms(int n) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return -1;
  const std::string script =
      "import ast, re, subprocess, time\n"
      "n = " + std::to_string(n) + "\n"
      "pat = re.compile(r\"(\\{.*?'tid'.*?:.*?\\d+.*?\\})\")\n"
      "t = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    p = subprocess.run(['vedez', 'run', 'tid.py'], capture_output=True, text=True)\n"
      "    m = pat.search(p.stdout)\n"
      "    d = ast.literal_eval(m.group(1))\n"
      "    assert d['tid'] == 1\n"
      "print((time.perf_counter() - t) / n * 1e3)\n";
  const fs::path file = setup().dir / "peer.py";
  std::ofstream(file) << script;
  FILE* p = ::popen(("/usr/bin/python3 " + file.string()).c_str(), "r");
  if (p == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  ::pclose(p);
  return ms;
}

void BM_call_interface(benchmark::State& state) {
  setup();
  std::int64_t launches = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvendal::vedez::call_interface("tid.py", false));
    ++launches;
  }
  const double ours =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / launches;
  state.counters["ms_per_launch"] = ours;
  const double peer = python_ms(50);
  if (peer > 0) {
    state.counters["python_ms_per_launch"] = peer;
    state.counters["x_faster"] = peer / ours;
  }
}
BENCHMARK(BM_call_interface)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
