// One optimize step of the idle-frequency planner on a 32 x 32 grid (1,024
// qubits): optimize(max_iter=1), that is the starting plan, its evaluation,
// one hill-climb step with its full-grid evaluation, and the returned plan's
// evaluation with its violation listing, beside the same steps as a numpy
// user writes them (bench/arange_idle/peer.py: whole-grid evaluations by
// array shifts), run by Debian's python3 in the same run (timeit's best of
// five) under the same allocator settings (bench/support/allocator.hpp).
//
// Before its time counts, the peer must give what ours gives: the plan, score
// and violations of optimize(1) from the same draw, and the score and
// violation listing of a rough plan that breaks every kind of rule.
//
// Goal: at least 10x faster than the numpy peer.
// Counters: us (our best iteration), mean_us, timeit_us (ours timed as the
// peer is: bench/support/like_timeit.hpp), python_us, x_faster (python_us /
// timeit_us). KV_BENCH_NO_PYTHON=1 skips the python3 run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/random.hpp"
#include "korvendal/task/utils/arange_idle/arange_idle.hpp"
#include "support/allocator.hpp"
#include "support/like_timeit.hpp"
#include "support/numpy_oracle.hpp"

namespace {

using korvendal::arange_idle::AdvancedFrequencyOptimizer;
using korvendal::arange_idle::Evaluation;
using korvendal::arange_idle::FreqMatrix;
using korvendal::arange_idle::Violations;
using nlohmann::json;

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

// A plan that breaks every kind of rule: cells above their maximum, and
// neighbours too close, too far and inside the forbidden bands.
FreqMatrix rough(const FreqMatrix& max) {
  FreqMatrix f = max * 0.9;
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j) f(i, j) += 0.011 * ((i * 5 + j * 3) % 17) - (i == 7 && j % 9 == 0 ? -0.8 : 0.0);
  return f;
}

json cells(const std::vector<korvendal::arange_idle::Cell>& cs) {
  json out = json::array();
  for (const auto& c : cs) out.push_back({c.i, c.j});
  return out;
}

// Score and violations as the peer answers them.
json answer(const Evaluation& e) {
  json kinds = json::array(), listing = json::object();
  for (Violations::Kind k : e.violations.kinds()) {
    kinds.push_back(Violations::name(k));
    if (k == Violations::kMaxLimit) {
      listing[Violations::name(k)] = cells(e.violations.max_limit());
      continue;
    }
    json entries = json::array();
    for (const auto& p : e.violations.pairs(k))
      entries.push_back({{p.cell.i, p.cell.j}, {p.other.i, p.other.j}, p.diff});
    listing[Violations::name(k)] = std::move(entries);
  }
  return {{"score", e.score}, {"kinds", kinds}, {"violations", listing}};
}

bool same(const json& ours, const json& peer) {
  return std::abs(ours["score"].get<double>() - peer["score"].get<double>()) < 1e-9 &&
         ours["kinds"] == peer["kinds"] && ours["violations"] == peer["violations"];
}

// The peer's time for optimize(1), or 0 when skipped; an error text when it
// answers otherwise than ours.
double python_us(const AdvancedFrequencyOptimizer& opt, std::string& error) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return 0;
  base::random::seed(42);
  const std::int64_t i = base::random::integer(0, kSide - 1), j = base::random::integer(0, kSide - 1);
  const double step = -0.05 + 0.1 * base::random::real();
  base::random::seed(42);
  const auto plan = opt.optimize(1);
  const FreqMatrix bumpy = rough(opt.max_freqs());
  const auto ans = test_support::numpy::run(
      "exec(open(req['peer']).read())\n"
      "opt = Optimizer(req['maxima'], req['rules'])\n"
      "def said(e):\n"
      "    return {'score': e[0], 'kinds': list(e[1]), 'violations': e[1]}\n"
      "best, e = opt.optimize(1, draws=[tuple(req['draw'])])\n"
      "np.random.seed(42)\n"
      "ans = {'best': best, 'step': said(e), 'rough': said(opt.evaluate(req['rough'])),\n"
      "       'us': best_seconds(lambda: opt.optimize(1)) * 1e6}",
      {{"peer", std::string(KORVENDAL_SOURCE_DIR) + "/bench/arange_idle/peer.py"},
       {"maxima", test_support::numpy::encode(maxima())},
       {"rules", test_support::numpy::encode(rules())},
       {"draw", {i, j, step}},
       {"rough", test_support::numpy::encode(
                     base::Array::real({bumpy.data(), bumpy.data() + bumpy.size()}, {kSide, kSide}))}});
  const base::Array best = test_support::numpy::decode_array(ans["best"]);
  if (!std::equal(best.reals().begin(), best.reals().end(), plan.best_solution.data()))
    error = "the peer's plan differs from ours";
  else if (!same(answer(plan.evaluation), ans["step"]))
    error = "the peer's evaluation of the plan differs from ours";
  else if (!same(answer(opt.evaluate(bumpy)), ans["rough"]))
    error = "the peer's evaluation of a rough plan differs from ours";
  return ans["us"].get<double>();
}

void BM_OptimizeOneStep(benchmark::State& state) {
  const auto opt = AdvancedFrequencyOptimizer::from_values(base::tuple({kSide, kSide}), 4.0, 6.0, maxima(), rules());
  std::string error;
  const double peer = python_us(opt, error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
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
  base::random::seed(42);
  const double timeit_us = bench_support::like_timeit([&] { benchmark::DoNotOptimize(opt.optimize(1)); }, 5) * 1e6;
  state.counters["us"] = best;
  state.counters["mean_us"] = total / static_cast<double>(state.iterations());
  state.counters["timeit_us"] = timeit_us;
  state.counters["python_us"] = peer;
  state.counters["x_faster"] = peer > 0 ? peer / timeit_us : 0;
}

}  // namespace

BENCHMARK(BM_OptimizeOneStep)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK_MAIN();
