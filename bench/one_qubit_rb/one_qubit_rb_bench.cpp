// One 1,000-cycle single-qubit RB sequence (_one_qubit_rb_circuit: 1,000
// random Cliffords with delays, the library's unitary of the sequence, the
// recovery gate), beside the same sequence as a numpy user timing a 2 x 2
// chain writes it (bench/one_qubit_rb/peer.py: the 24 Cliffords built once,
// one numpy draw of all indices, the running product kept in four plain
// complex scalars, which is about three times as fast as a numpy `@` per
// step), run by Debian's python3 in the same run (timeit's best of five)
// under the same allocator settings (bench/support/allocator.hpp).
//
// Before its time counts, the peer must give what ours gives: from our
// sequence's Cliffords, as many statements and a recovery gate with the
// same angles (to 1e-9 rad).
//
// No speed goal. Measured on an 8-core machine beside other builds (load
// 11-15): x_faster 8-10 (the peer 270-320 us; ours 32-34 us timed as the
// peer is, 24-25 us at best). A peer taking each product with numpy's `@`
// took about 1,080 us (x_faster about 34) in the same session.
// Counters: us (our best iteration), mean_us, timeit_us (ours timed as the
// peer is: bench/support/like_timeit.hpp), python_us, x_faster (python_us /
// timeit_us). KV_BENCH_NO_PYTHON=1 skips the python3 run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "support/allocator.hpp"
#include "support/like_timeit.hpp"
#include "support/numpy_oracle.hpp"

namespace {

namespace rb = korvendal::one_qubit_rb;
using korvendal::circuits::Statement;

constexpr int kCycles = 1000;

const Statement& statement(const korvendal::circuits::Circuit& c, std::size_t k) {
  return std::get<Statement>(c[k]);
}

// The angle difference folded into [-pi, pi].
double apart(double a, double b) { return std::abs(std::remainder(a - b, 2 * std::numbers::pi)); }

// The peer's time for one sequence, or 0 when skipped; an error text when it
// answers otherwise than ours.
double python_us(std::string& error) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return 0;
  const auto ours = rb::_one_qubit_rb_circuit(kCycles, base::Value(7));
  const auto& table = rb::one_qubit_clifford_seq();
  nlohmann::json draws = nlohmann::json::array();
  for (int c = 0; c < kCycles; ++c) {
    const auto& args = statement(ours, 2 * static_cast<std::size_t>(c)).instruction.args;
    const auto row = std::find_if(table.begin(), table.end(), [&](const rb::U3Row& r) {
      return r.theta == args[0].to_real() && r.phi == args[1].to_real() && r.lambda == args[2].to_real();
    });
    if (row == table.end()) {
      error = "our sequence has a gate outside the Clifford table";
      return 0;
    }
    draws.push_back(row - table.begin());
  }
  const auto ans = test_support::numpy::run(
      "exec(open(req['peer']).read())\n"
      "seq = rb_circuit(len(req['draws']), draws=req['draws'])\n"
      "ans = {'length': len(seq), 'recovery': list(seq[-1][0][1:]),\n"
      "       'us': best_seconds(lambda: rb_circuit(req['cycles'], 7)) * 1e6}",
      {{"peer", std::string(KORVENDAL_SOURCE_DIR) + "/bench/one_qubit_rb/peer.py"},
       {"draws", draws},
       {"cycles", kCycles}});
  const auto& recovery = statement(ours, ours.size() - 1).instruction.args;
  if (ans["length"].get<std::size_t>() != ours.size()) error = "the peer's sequence is not as long as ours";
  for (int k = 0; k < 3 && error.empty(); ++k)
    if (apart(ans["recovery"][k].get<double>(), recovery[k].to_real()) > 1e-9)
      error = "the peer's recovery gate differs from ours";
  return ans["us"].get<double>();
}

void BM_OneQubitRbCircuit(benchmark::State& state) {
  std::string error;
  const double peer = python_us(error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = rb::_one_qubit_rb_circuit(kCycles, base::Value(7));
    benchmark::DoNotOptimize(c);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    total += us;
    best = std::min(best, us);
  }
  const double timeit_us =
      bench_support::like_timeit([] { benchmark::DoNotOptimize(rb::_one_qubit_rb_circuit(kCycles, base::Value(7))); }, 5) *
      1e6;
  state.counters["us"] = best;
  state.counters["mean_us"] = total / static_cast<double>(state.iterations());
  state.counters["timeit_us"] = timeit_us;
  state.counters["python_us"] = peer;
  state.counters["x_faster"] = peer > 0 ? peer / timeit_us : 0;
}

}  // namespace

BENCHMARK(BM_OneQubitRbCircuit)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK_MAIN();
