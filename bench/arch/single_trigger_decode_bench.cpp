// Decoding one point on the single-trigger architectures: `assembly_data` on
// (I, Q) answers of N shots x M channels x 3 columns, signal iq_avg with
// population (readout correction by "PgPe" and a 4 x 4 "M" per bit), beside
// the same decoding as a numpy user writes it (bench/arch/decode_peer.py: one
// concatenate, one threshold, one count, the corrections for all bits at
// once) on the same answers, run by Debian's python3 in the same run under
// the same allocator settings (bench/support/allocator.hpp).
//
// Before its time counts, the peer must give what ours gives: iq_avg,
// population, P0..P3 (to 1e-12) and Q0..Q3 (to 1e-9).
//
// Goal: at least 10x faster than the numpy peer at 1e4 shots.
// Counters: us_per_point (best iteration), timeit_us_per_point (ours timed as
// the peer is: bench/support/like_timeit.hpp), numpy_us_per_point, x_faster
// (numpy / timeit). KV_BENCH_NO_PYTHON=1 skips the peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"
#include "korvendal/task/utils/arch/single_trigger/data.hpp"
#include "platform/vuzave/signal.hpp"
#include "python_peer.hpp"
#include "support/allocator.hpp"
#include "support/like_timeit.hpp"
#include "support/scratch_dir.hpp"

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

constexpr std::size_t kShots[] = {1000, 10000, 100000};
constexpr int kChannels[] = {2, 8};

std::string case_name(std::size_t shots, int channels) { return std::to_string(shots) + "x" + std::to_string(channels); }

// The peer's answers for every case, on the answers of make_point written out
// as raw float64 (one file per channel and part).
const nlohmann::json& numpy_figures() {
  static const nlohmann::json figures = [] {
    if (std::getenv("KV_BENCH_NO_PYTHON")) return nlohmann::json::object();
    const std::string& dir = bench_support::scratch_dir("kv-bench-decode");
    std::string cases;
    for (std::size_t shots : kShots) {
      for (int channels : kChannels) {
        const std::string name = case_name(shots, channels);
        std::filesystem::create_directories(dir + "/" + name);
        const Point p = make_point(shots, channels);
        const base::Dict& reads = p.raw.find(base::Value("READ"))->as_dict();
        for (int c = 0; c < channels; ++c) {
          const base::Value& iq = reads.at(base::Value("AD" + std::to_string(c) + ".IQ"));
          for (int part = 0; part < 2; ++part) {
            const auto& x = iq.items()[static_cast<std::size_t>(part)].as_array().reals();
            std::ofstream(dir + "/" + name + "/AD" + std::to_string(c) + (part == 0 ? ".I" : ".Q"), std::ios::binary)
                .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(double)));
          }
        }
        cases += " " + name;
      }
    }
    return bench_arch::run_python_file(std::string(KORVENDAL_SOURCE_DIR) + "/bench/arch/decode_peer.py", dir + cases);
  }();
  return figures;
}

// Why the peer's answer differs from ours, or null.
const char* differs(const vz::Result& ours, const nlohmann::json& peer) {
  const auto close = [](double a, double b, double tol) { return std::abs(a - b) <= tol; };
  const auto& iq = ours.at(base::Value("iq_avg")).as_array().complexes();
  if (iq.size() != peer["iq_avg"].size()) return "the peer decodes another number of bits";
  for (std::size_t b = 0; b < iq.size(); ++b)
    if (!close(iq[b].real(), peer["iq_avg"][b][0], 1e-12) || !close(iq[b].imag(), peer["iq_avg"][b][1], 1e-12))
      return "the peer's iq_avg differs from ours";
  const auto& pop = ours.at(base::Value("population")).as_array().reals();
  for (std::size_t b = 0; b < pop.size(); ++b)
    if (!close(pop[b], peer["population"][b], 1e-12)) return "the peer's population differs from ours";
  for (int k = 0; k < 4; ++k) {
    const auto& pk = ours.at(base::Value("P" + std::to_string(k))).as_array().reals();
    const auto& qk = ours.at(base::Value("Q" + std::to_string(k))).items();
    const auto& peer_p = peer["P" + std::to_string(k)];
    const auto& peer_q = peer["Q" + std::to_string(k)];
    for (std::size_t b = 0; b < pk.size(); ++b)
      if (!close(pk[b], peer_p[b], 1e-12)) return "the peer's level shares differ from ours";
    for (std::size_t b = 0; b < qk.size(); ++b)
      if (!close(qk[b].to_real(), peer_q[b], 1e-9)) return "the peer's corrected shares differ from ours";
  }
  return nullptr;
}

void BM_AssemblyData(benchmark::State& state) {
  const auto shots = static_cast<std::size_t>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const nlohmann::json peer = numpy_figures().value(case_name(shots, channels), nlohmann::json::object());
  const double numpy_ns = peer.value("ns", 0.0);
  korvendal::arch::install_default_classify();
  Point p = make_point(shots, channels);
  base::SuppressStdout quiet;
  if (numpy_ns > 0) {
    vz::RawData raw = p.raw;
    if (const char* error = differs(korvendal::arch::assembly_data(raw, p.map), peer)) {
      state.SkipWithError(error);
      return;
    }
  }
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vz::Result r = korvendal::arch::assembly_data(p.raw, p.map);
    benchmark::DoNotOptimize(r);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  const double timeit_ns = bench_support::like_timeit([&] {
    vz::Result r = korvendal::arch::assembly_data(p.raw, p.map);
    benchmark::DoNotOptimize(r);
  }, 5) * 1e9;
  state.counters["us_per_point"] = best / 1e3;
  state.counters["timeit_us_per_point"] = timeit_ns / 1e3;
  state.counters["numpy_us_per_point"] = numpy_ns / 1e3;
  state.counters["x_faster"] = numpy_ns > 0 ? numpy_ns / timeit_ns : 0;
}

}  // namespace

BENCHMARK(BM_AssemblyData)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 8}})
    ->ArgNames({"shots", "channels"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
