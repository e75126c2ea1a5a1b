// Decoding one point on the single-trigger architectures: `assembly_data` on
// (I, Q) answers of N shots x M channels x 3 columns, signal iq_avg with
// population (readout correction by "PgPe" and a 4 x 4 "M" per bit), beside
// Debian's python3-numpy doing the same combine, column pick, rotate and
// threshold, level counts and M correction in the same run.
//
// Goal: at least 5x faster than numpy at 1e4 shots.
// Counters: us_per_point (best iteration), numpy_us_per_point, x_faster
// (numpy / ours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"
#include "korvendal/task/utils/arch/single_trigger/data.hpp"
#include "platform/vuzave/signal.hpp"
#include "python_peer.hpp"

namespace {

namespace vz = platform::vuzave;

constexpr int kColumns = 3;

struct Point {
  vz::RawData raw;
  vz::DataMap map;
};

Point make_point(std::size_t shots, int channels) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  Point p;
  base::Dict reads;
  for (int c = 0; c < channels; ++c) {
    std::vector<double> i(shots * kColumns), q(shots * kColumns);
    for (auto& x : i) x = noise(rng);
    for (auto& x : q) x = noise(rng);
    const std::vector<std::size_t> shape{shots, kColumns};
    reads.set("AD" + std::to_string(c) + ".IQ",
              base::tuple({base::Array::real(std::move(i), shape), base::Array::real(std::move(q), shape)}));
  }
  p.raw.set("READ", base::Value(std::move(reads)));
  const base::Value m = base::list({base::list({0.95, 0.05, 0.0, 0.0}), base::list({0.08, 0.9, 0.02, 0.0}),
                                    base::list({0.0, 0.1, 0.9, 0.0}), base::list({0.0, 0.0, 0.0, 1.0})});
  for (int b = 0; b < channels * kColumns; ++b) {
    auto params = std::make_shared<const base::Dict>(
        base::Dict{{"phi", 0.3}, {"threshold", 0.1}, {"PgPe", base::list({0.05, 0.92})}, {"M", m}, {"w", nullptr}});
    p.map.set(b, {"READ.AD" + std::to_string(b / kColumns), b % kColumns, 5e7, params, 1e-06, 0.0, 3e-06});
  }
  p.map.signal = (vz::Signals::iq_avg | vz::Signals::population).value();
  p.map.arch = "veyra";
  return p;
}

const nlohmann::json& numpy_figures() {
  static const nlohmann::json figures = bench_arch::run_python(R"(
import json, timeit
import numpy as np
out = {}
M = np.array([[0.95, 0.05, 0, 0], [0.08, 0.9, 0.02, 0], [0, 0.1, 0.9, 0], [0, 0, 0, 1.0]])
for n in (1000, 10000, 100000):
    for m in (2, 8):
        rng = np.random.default_rng(5)
        raw = {f'READ.AD{c}.IQ': (rng.normal(size=(n, 3)), rng.normal(size=(n, 3))) for c in range(m)}
        bits = m * 3
        def run():
            iq = {k: v[0] + 1j * v[1] for k, v in raw.items()}
            data = np.asarray([iq[f'READ.AD{b // 3}.IQ'][..., b % 3] for b in range(bits)]).T
            iq_avg = data.mean(axis=-2)
            states = np.empty(data.shape, dtype=np.int64)
            for b in range(bits):
                z = data[:, b] * np.exp(-1j * 0.3)
                states[:, b] = 1 + (z.real > 0.1)
            C = np.asarray([np.count_nonzero(states == 2 ** k, axis=-2) for k in range(8)])
            F = C / C.sum(axis=0)
            pop = np.asarray([(F[1, b] - 0.05) / (0.92 - 0.05) for b in range(bits)])
            Q = [np.linalg.inv(M) @ F[:4, b] for b in range(bits)]
            return iq_avg, pop, Q
        t = timeit.Timer(run)
        number, _ = t.autorange()
        out[f'{n}x{m}'] = min(t.repeat(5, number)) / number * 1e9
print(json.dumps(out))
)");
  return figures;
}

void BM_AssemblyData(benchmark::State& state) {
  const auto shots = static_cast<std::size_t>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::string key = std::to_string(shots) + "x" + std::to_string(channels);
  const double numpy_ns = numpy_figures().value(key, 0.0);
  korvendal::arch::install_default_classify();
  Point p = make_point(shots, channels);
  base::SuppressStdout quiet;
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vz::Result r = korvendal::arch::assembly_data(p.raw, p.map);
    benchmark::DoNotOptimize(r);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["us_per_point"] = best / 1e3;
  state.counters["numpy_us_per_point"] = numpy_ns / 1e3;
  state.counters["x_faster"] = numpy_ns > 0 ? numpy_ns / best : 0;
}

}  // namespace

BENCHMARK(BM_AssemblyData)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 8}})
    ->ArgNames({"shots", "channels"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
