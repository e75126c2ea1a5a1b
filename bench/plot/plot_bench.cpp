// Rendering to PNG: a 100,000-point line and a 1,000 x 1,000 image, each in
// a new 6.4 x 4.8 inch figure at 100 dpi written to a file, beside Debian's
// python3 with matplotlib (Agg) drawing and saving the same figures (timed
// with timeit in a child process, same run). Goal: at least 5x faster.
//
// Counters: ms (best iteration, as timeit's best of runs), mean_ms,
// python_ms and x_faster (python_ms / ms). KV_BENCH_NO_PYTHON=1 skips the
// python3 run (for profiling our side).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/plot/scene.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::plot;

constexpr int kPoints = 100000;
constexpr int kSide = 1000;

// The same data is made by the python script below, with the same formulas.
double trace_x(int i) { return static_cast<double>(i) / (kPoints - 1); }
double trace_y(int i) {
  const double x = trace_x(i);
  return std::sin(2 * std::numbers::pi * 50 * x) + 0.3 * std::sin(2 * std::numbers::pi * 1237 * x);
}
double pixel_value(int r, int c) { return std::sin(r * 0.01) * std::cos(c * 0.02); }

fs::path out_file(const char* name) {
  return fs::temp_directory_path() / ("kv-bench-plot-" + std::to_string(::getpid()) + "-" + name + ".png");
}

struct PythonFigures {
  double line_ms = 0;
  double image_ms = 0;
};

const PythonFigures& python() {
  static const PythonFigures figures = [] {
    PythonFigures f;
    if (std::getenv("KV_BENCH_NO_PYTHON")) return f;
    const std::string script = R"(
import json, sys, timeit
import numpy as np
import matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt
n, side, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
x = np.arange(n) / (n - 1)
y = np.sin(2 * np.pi * 50 * x) + 0.3 * np.sin(2 * np.pi * 1237 * x)
r, c = np.meshgrid(np.arange(side), np.arange(side), indexing='ij')
img = np.sin(r * 0.01) * np.cos(c * 0.02)
def line():
    fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
    ax = fig.add_subplot(111)
    ax.plot(x, y)
    fig.savefig(out, dpi=100)
    plt.close(fig)
def image():
    fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
    ax = fig.add_subplot(111)
    ax.imshow(img, cmap='viridis')
    fig.savefig(out, dpi=100)
    plt.close(fig)
def best(fn, repeat):
    fn()
    return min(timeit.repeat(fn, number=1, repeat=repeat)) * 1e3
print(json.dumps({'line': best(line, 7), 'image': best(image, 7)}))
)";
    ::setenv("KV_BENCH_SCRIPT", script.c_str(), 1);
    const fs::path out = out_file("python");
    const std::string cmd = "/usr/bin/python3 -I -c \"$KV_BENCH_SCRIPT\" " + std::to_string(kPoints) + " " +
                            std::to_string(kSide) + " " + out.string();
    std::string text;
    bool ok = false;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) text += buf;
      ok = ::pclose(p) == 0;
    }
    fs::remove(out);
    if (ok) {
      const auto j = nlohmann::json::parse(text);
      f.line_ms = j["line"];
      f.image_ms = j["image"];
    } else {
      std::fprintf(stderr, "python3 baseline failed: %s\n", text.c_str());
    }
    return f;
  }();
  return figures;
}

template <class Draw>
void run(benchmark::State& state, const char* name, double python_ms, Draw draw) {
  const fs::path out = out_file(name);
  double best = 1e300, total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Figure fig(1, FigureOptions{6.4, 4.8, 100});
    draw(fig.add_subplot(111));
    fig.savefig(out);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
    total += ms;
  }
  fs::remove(out);
  state.counters["ms"] = best;
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
  state.counters["python_ms"] = python_ms;
  state.counters["x_faster"] = python_ms > 0 ? python_ms / best : 0;
}

void BM_Line100k(benchmark::State& state) {
  std::vector<double> x(kPoints), y(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    x[i] = trace_x(i);
    y[i] = trace_y(i);
  }
  const double python_ms = python().line_ms;
  run(state, "line", python_ms, [&](Axes& ax) { ax.plot(x, y); });
}

void BM_Image1000(benchmark::State& state) {
  Matrix m{kSide, kSide, std::vector<double>(static_cast<std::size_t>(kSide) * kSide)};
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) m.values[static_cast<std::size_t>(r) * kSide + c] = pixel_value(r, c);
  }
  const double python_ms = python().image_ms;
  run(state, "image", python_ms, [&](Axes& ax) { ax.imshow(m, {.cmap = "viridis"}); });
}

BENCHMARK(BM_Line100k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Image1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
