// Decoding one veyra2 point: `assembly_data` for 1e5 shots on one channel,
// 4 sub-triggers x 8 columns, 20 bits in register "result", complex IQ,
// signal population, beside Debian's python3-numpy doing the same reshape,
// cut, stack, threshold and shares in the same run.
//
// Goal: at most half of numpy's time, and under 1 us per shot (1% of a
// 100 us repetition). Counters: ns_per_shot (best iteration),
// numpy_ns_per_shot, x_faster (numpy / ours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/veyra2/data.hpp"
#include "platform/vuzave/signal.hpp"
#include "python_peer.hpp"

namespace {

namespace vz = platform::vuzave;

constexpr std::size_t kShots = 100000, kSubs = 4, kColumns = 8, kBits = 20;

std::pair<std::size_t, std::size_t> slot(std::size_t j) { return {j % kSubs, j / 4 == 4 ? 7 : j / 4}; }

void BM_Veyra2AssemblyData(benchmark::State& state) {
  static const nlohmann::json numpy = bench_arch::run_python(R"(
import json, timeit
import numpy as np
N, S, C = 100000, 4, 8
rng = np.random.default_rng(3)
iq = rng.normal(size=(N * S, C)) + 1j * rng.normal(size=(N * S, C))
bits = [(j % 4, 7 if j // 4 == 4 else j // 4) for j in range(20)]
def run():
    a = iq.reshape(N, S, C)
    data = np.asarray([a[:, s, c] for s, c in bits]).T
    z = data * np.exp(-1j * 0.2)
    states = 1 + (z.real > 0.05)
    C8 = np.asarray([np.count_nonzero(states == 2 ** k, axis=-2) for k in range(8)])
    F = C8 / C8.sum(axis=0)
    return (F[1] - 0.0) / (1.0 - 0.0), F[:4]
t = timeit.Timer(run)
number, _ = t.autorange()
print(json.dumps({'ns': min(t.repeat(5, number)) / number * 1e9}))
)");
  const double numpy_ns = numpy.value("ns", 0.0);
  korvendal::arch::veyra2::load_data();
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::complex<double>> iq(kShots * kSubs * kColumns);
  for (auto& z : iq) z = {noise(rng), noise(rng)};
  base::Dict reads;
  reads.set("NS_DDS2.CH1.IQ", base::Array::complex(std::move(iq), {kShots * kSubs, kColumns}));
  vz::RawData raw;
  raw.set("READ", base::Value(std::move(reads)));
  base::Dict cbits;
  for (std::size_t j = 0; j < kBits; ++j) {
    const auto [s, c] = slot(j);
    cbits.set(base::tuple({"result", static_cast<std::int64_t>(j)}),
              base::tuple({"READ.NS_DDS2.CH1", static_cast<std::int64_t>(s), static_cast<std::int64_t>(c), 5e7,
                           base::dict({{"phi", 0.2}, {"threshold", 0.05}}), 1e-06}));
  }
  const base::Value map = base::dict(
      {{"signal", vz::Signals::population.value()}, {"arch", "veyra2"}, {"cbits", base::Value(std::move(cbits))}});
  base::SuppressStdout quiet;
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vz::Result r = korvendal::arch::veyra2::assembly_data(raw, map);
    benchmark::DoNotOptimize(r);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["ns_per_shot"] = best / kShots;
  state.counters["numpy_ns_per_shot"] = numpy_ns / kShots;
  state.counters["x_faster"] = numpy_ns > 0 ? numpy_ns / best : 0;
}

}  // namespace

BENCHMARK(BM_Veyra2AssemblyData)->Unit(benchmark::kMillisecond)->MinTime(1);
