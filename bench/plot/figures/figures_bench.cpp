// Figures of the system rendered to PNG.
//
// BM_ChipMap: the chip map of a 1,002-qubit lattice (167 lines of 6), every
// qubit labelled and coloured by its value, every coupler drawn, in a new
// figure of the default 10 x 9.1 inches at 100 dpi written to a file. Goal:
// under 150 ms a figure. Counters: ms (best iteration), mean_ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/value.hpp"
#include "korvendal/task/utils/group/chip_map.hpp"
#include "platform/plot/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace plt = platform::plot;

fs::path out_file(const char* name) {
  return fs::temp_directory_path() / ("kv-bench-figures-" + std::to_string(::getpid()) + "-" + name + ".png");
}

void BM_ChipMap(benchmark::State& state) {
  constexpr int kLines = 167, kPerLine = 6;
  base::Dict labels;
  int k = 0;
  for (const auto& node : korvendal::group::lattice_nodes(kLines, kPerLine))
    labels.set(base::Value(node.name), base::Value(0.001 * k++));
  const base::Value q_label(std::move(labels));
  const fs::path out = out_file("chip_map");
  double best = 1e300, total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    korvendal::group::G3map({.lines = kLines, .qinlines = kPerLine, .q_label = q_label});
    plt::gcf()->savefig(out);
    plt::close();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
    total += ms;
  }
  fs::remove(out);
  state.counters["ms"] = best;
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChipMap)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
