// One optimize step of the idle-frequency planner on a 32 x 32 grid (1,024
// qubits): optimize(max_iter=1), that is the starting plan, its evaluation,
// one hill-climb step with its full-grid evaluation, and the final
// evaluation, beside a numpy transcription of the same steps run by
// Debian's python3 in the same run (timeit's best of five).
//
// Goal: at least 50x faster than the numpy transcription.
// Counters: us (our best iteration), mean_us, python_us, x_faster
// (python_us / us). KV_BENCH_NO_PYTHON=1 skips the python3 run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/random.hpp"
#include "korvendal/task/utils/arange_idle/arange_idle.hpp"
#include "support/numpy_oracle.hpp"

namespace {

using korvendal::arange_idle::AdvancedFrequencyOptimizer;

constexpr int kSide = 32;

base::Value maxima() {
  base::List rows;
  for (int i = 0; i < kSide; ++i) {
    base::List row;
    for (int j = 0; j < kSide; ++j) row.emplace_back(4.8 + 0.01 * ((i * 7 + j * 13) % 40));
    rows.emplace_back(std::move(row));
  }
  return base::Value(std::move(rows));
}

base::Value rules() {
  auto rule = [](double lo, double hi, base::Value ex) {
    return base::dict({{"min", lo}, {"max", hi}, {"exclude", std::move(ex)}});
  };
  return base::dict({{"neighbor", rule(0.06, 0.3, base::list({base::tuple({0.155, 0.215})}))},
                     {"next_neighbor", rule(0.0, 0.8, base::list({base::tuple({0.0, 0.02})}))}});
}

double python_us() {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return 0;
  const auto ans = test_support::numpy::run(
      "opt = AdvancedFrequencyOptimizer((32, 32), 4.0, 6.0, req['maxima'], req['rules'])\n"
      "np.random.seed(42)\n"
      "ans = best_seconds(lambda: opt.optimize(1)) * 1e6",
      {{"maxima", test_support::numpy::encode(maxima())}, {"rules", test_support::numpy::encode(rules())}});
  return ans.get<double>();
}

void BM_OptimizeOneStep(benchmark::State& state) {
  const double peer = python_us();
  const auto opt = AdvancedFrequencyOptimizer::from_values(base::tuple({kSide, kSide}), 4.0, 6.0, maxima(), rules());
  base::random::seed(42);
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = opt.optimize(1);
    benchmark::DoNotOptimize(plan);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    total += us;
    best = std::min(best, us);
  }
  state.counters["us"] = best;
  state.counters["mean_us"] = total / static_cast<double>(state.iterations());
  state.counters["python_us"] = peer;
  state.counters["x_faster"] = peer > 0 ? peer / best : 0;
}

}  // namespace

BENCHMARK(BM_OptimizeOneStep)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK_MAIN();
