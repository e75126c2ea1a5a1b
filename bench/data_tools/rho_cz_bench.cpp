// The CZ process-tomography analysis without rendering (analyse_cz: the
// pair's calibrated populations of a 16 x 9 point, 10^4-shot record, the
// 16 state fits and the process fit, the fSim and phase-model BFGS fits and
// the three fidelities), beside Debian's python3 doing the same steps with
// numpy and scipy (state2pop, qst_mle, qpt, scipy.optimize.minimize) on the
// same record in the same run (timeit's best of three).
//
// Goal: at least 20x faster than python3 with numpy and scipy.
// Counters: ms (our best iteration), mean_ms, python_ms, x_faster
// (python_ms / ms). KV_BENCH_NO_PYTHON=1 skips the python3 timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "korvendal/task/utils/data_tools/rho_cz.hpp"
#include "support/numpy_oracle.hpp"

namespace {

namespace dt = korvendal::data_tools;

struct Peer {
  base::Value record;
  base::Value cali;  // readoutM transposed, as the analysis hands it on
  double python_ms = 0;
  double f_rot = 0;
};

const Peer& peer() {
  static const Peer p = [] {
    const bool time_python = std::getenv("KV_BENCH_NO_PYTHON") == nullptr;
    const auto ans = test_support::numpy::run(R"(
U = seq2mat([('CZ', (0, 1)), (('Rz', 0.3), 0), (('Rz', -0.2), 1)])
errors = [(0.02, 0.05), (0.03, 0.06)]
rec = tomography_record(U, ['Q0', 'Q1'], [0, 1], 10000, errors, 11)
readoutM = readout_matrix(errors)
num = rho_cz_numbers(rec, readoutM, [0, 1])
ms = best_seconds(lambda: rho_cz_numbers(rec, readoutM, [0, 1]), repeat=3) * 1e3 if req['time'] else 0
ans = {'record': rec, 'cali': readoutM.T, 'ms': ms, 'f_rot': num['f_rot']}
)",
                                              {{"time", time_python}});
    return Peer{test_support::numpy::decode(ans["record"]), test_support::numpy::decode(ans["cali"]),
                ans["ms"].get<double>(), ans["f_rot"].get<double>()};
  }();
  return p;
}

void BM_AnalyseCz(benchmark::State& state) {
  const Peer& p = peer();
  const dt::CzAnalysis check = dt::analyse_cz(p.record, {0, 1}, p.cali);
  if (std::abs(check.f_rot - p.f_rot) > 1e-7) state.SkipWithError("the phase-model fidelity differs from scipy's");
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = dt::analyse_cz(p.record, {0, 1}, p.cali);
    benchmark::DoNotOptimize(a);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total += ms;
    best = std::min(best, ms);
  }
  state.counters["ms"] = best;
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
  state.counters["python_ms"] = p.python_ms;
  state.counters["x_faster"] = p.python_ms > 0 ? p.python_ms / best : 0;
}

}  // namespace

BENCHMARK(BM_AnalyseCz)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
