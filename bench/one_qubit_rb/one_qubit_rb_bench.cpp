// One 1,000-cycle single-qubit RB sequence (_one_qubit_rb_circuit: 1,000
// random Cliffords with delays, the library's unitary of the sequence, the
// recovery gate), beside a numpy transcription of the same steps run by
// Debian's python3 in the same run (timeit's best of five).
//
// Goal: at least 50x faster than the numpy transcription.
// Counters: us (our best iteration), mean_us, python_us, x_faster
// (python_us / us). KV_BENCH_NO_PYTHON=1 skips the python3 run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "support/numpy_oracle.hpp"

namespace {

constexpr int kCycles = 1000;

double python_us() {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return 0;
  const auto ans = test_support::numpy::run(
      "assert len(one_qubit_rb_circuit(req['cycles'], 7)) == 2 * req['cycles'] + 1\n"
      "ans = best_seconds(lambda: one_qubit_rb_circuit(req['cycles'], 7)) * 1e6",
      {{"cycles", kCycles}});
  return ans.get<double>();
}

void BM_OneQubitRbCircuit(benchmark::State& state) {
  const double peer = python_us();
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = korvendal::one_qubit_rb::_one_qubit_rb_circuit(kCycles, base::Value(7));
    benchmark::DoNotOptimize(c);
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

BENCHMARK(BM_OneQubitRbCircuit)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK_MAIN();
