// The CZ process-tomography analysis without rendering (analyse_cz: the
// pair's calibrated populations of a 16 x 9 point, 10^4-shot record, the
// 16 state fits and the process fit, the fSim and phase-model BFGS fits and
// the three fidelities), beside the same analysis as a numpy and scipy user
// writes it (bench/data_tools/peer.py: design matrix and process system
// built once with kron and einsum, one bincount for all counts, the state
// fits as one batch, scipy.optimize.minimize from the same starts) on the
// same record, run by Debian's python3 in the same run (timeit's best of
// three) under the same allocator settings (bench/support/allocator.hpp).
//
// Before its time counts, the peer must give what ours gives: the process
// matrix (to 1e-9) and the three fidelities (to 1e-7).
//
// Goal: at least 20x faster than the numpy and scipy peer.
// Counters: ms (our best iteration), mean_ms, timeit_ms (ours timed as the
// peer is: bench/support/like_timeit.hpp), python_ms, x_faster (python_ms /
// timeit_ms). KV_BENCH_NO_PYTHON=1 skips the python3 timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "korvendal/task/utils/data_tools/rho_cz.hpp"
#include "support/allocator.hpp"
#include "support/like_timeit.hpp"
#include "support/numpy_oracle.hpp"

namespace {

namespace dt = korvendal::data_tools;

struct Peer {
  base::Value record;
  base::Value cali;  // readoutM transposed, as the analysis hands it on
  double python_ms = 0;
  base::Array chi;
  double f_real = 0, f_rot = 0, f_fsim = 0;
};

// The record is made by the reference transcriptions (the system's own
// simulated chip is not the point here); the peer analyses it.
const Peer& peer() {
  static const Peer p = [] {
    const bool time_python = std::getenv("KV_BENCH_NO_PYTHON") == nullptr;
    const auto ans = test_support::numpy::run(R"(
exec(open(req['peer']).read())
U = seq2mat([('CZ', (0, 1)), (('Rz', 0.3), 0), (('Rz', -0.2), 1)])
errors = [(0.02, 0.05), (0.03, 0.06)]
rec = tomography_record(U, ['Q0', 'Q1'], [0, 1], 10000, errors, 11)
cali = readout_matrix(errors).T
num = analyse(rec['data']['state'], [0, 1], cali)
ms = best_seconds(lambda: analyse(rec['data']['state'], [0, 1], cali), repeat=3) * 1e3 if req['time'] else 0
ans = {'record': rec, 'cali': cali, 'ms': ms, 'chi': num['chi'], 'f_real': num['f_real'],
       'f_rot': num['f_rot'], 'f_fsim': num['f_fsim']}
)",
                                              {{"time", time_python},
                                               {"peer", std::string(KORVENDAL_SOURCE_DIR) + "/bench/data_tools/peer.py"}});
    return Peer{test_support::numpy::decode(ans["record"]), test_support::numpy::decode(ans["cali"]),
                ans["ms"].get<double>(),  test_support::numpy::decode_array(ans["chi"]),
                ans["f_real"].get<double>(), ans["f_rot"].get<double>(), ans["f_fsim"].get<double>()};
  }();
  return p;
}

const char* differs(const dt::CzAnalysis& a, const Peer& p) {
  const auto& ours = a.chi.complexes();
  const auto& theirs = p.chi.complexes();
  if (ours.size() != theirs.size()) return "the peer's process matrix has another shape";
  for (std::size_t k = 0; k < ours.size(); ++k)
    if (std::abs(ours[k] - theirs[k]) > 1e-9) return "the peer's process matrix differs from ours";
  if (std::abs(a.f_real - p.f_real) > 1e-7) return "the peer's CZ fidelity differs from ours";
  if (std::abs(a.f_rot - p.f_rot) > 1e-7) return "the peer's phase-model fidelity differs from ours";
  if (std::abs(a.f_fsim - p.f_fsim) > 1e-7) return "the peer's fSim-model fidelity differs from ours";
  return nullptr;
}

void BM_AnalyseCz(benchmark::State& state) {
  const Peer& p = peer();
  if (const char* error = differs(dt::analyse_cz(p.record, {0, 1}, p.cali), p)) {
    state.SkipWithError(error);
    return;
  }
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = dt::analyse_cz(p.record, {0, 1}, p.cali);
    benchmark::DoNotOptimize(a);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total += ms;
    best = std::min(best, ms);
  }
  const double timeit_ms =
      bench_support::like_timeit([&] { benchmark::DoNotOptimize(dt::analyse_cz(p.record, {0, 1}, p.cali)); }, 3) * 1e3;
  state.counters["ms"] = best;
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
  state.counters["timeit_ms"] = timeit_ms;
  state.counters["python_ms"] = p.python_ms;
  state.counters["x_faster"] = p.python_ms > 0 ? p.python_ms / timeit_ms : 0;
}

}  // namespace

BENCHMARK(BM_AnalyseCz)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
