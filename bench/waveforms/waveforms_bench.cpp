// Sampling one drive channel: 10^4 DRAG pulses (20 ns cosine envelopes with
// their DRAG quadrature, each on its own detuning and phase) back to back
// over 200 us, sampled at 2 GS/s (400,000 samples), as the channel's flat
// stack evaluates them: each pulse only over its own samples.
//
// Goal: 3x the samples per second of python3-numpy on the same pulses, timed
// in the same run (Debian's /usr/bin/python3; all pulses evaluated at once,
// vectorised over pulses and samples, best of several runs) under the same
// allocator settings (bench/support/allocator.hpp). The peer's samples are
// checked against ours (to 1e-9) before its time counts.
//
// Counters: samples_per_s (ours, best iteration), timeit_samples_per_s (ours
// timed as the peer is, best of five single runs: bench/support/like_timeit.hpp),
// numpy_samples_per_s, x_faster (numpy's time / ours timed alike).
// KV_BENCH_NO_PYTHON=1 skips the peer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/waveforms/waveform.hpp"
#include "support/allocator.hpp"
#include "support/like_timeit.hpp"

namespace {

namespace wf = platform::waveforms;
using base::Value;

constexpr int kPulses = 10000;
constexpr double kWidth = 2e-08;
constexpr double kRate = 2e9;
constexpr double kStop = 2e-04;

struct Pulse {
  double amp, freq, delta, block_freq, phase, start;
};

const std::vector<Pulse>& pulses() {
  static const std::vector<Pulse> p = [] {
    std::vector<Pulse> out;
    for (int k = 0; k < kPulses; ++k)
      out.push_back({0.2 + 0.05 * std::sin(k), 4.5e9 + 1e3 * (k % 7), 1e6 * (k % 3), -2e8 - 1e6 * (k % 5),
                     0.1 * (k % 13), k * kWidth});
    return out;
  }();
  return p;
}

wf::Wave channel() {
  wf::Wave ch = wf::stack();
  for (const auto& p : pulses())
    ch->add(Value(p.amp) * wf::drag(p.freq, kWidth, 0.0, p.delta, p.block_freq, p.phase, p.start));
  return ch;
}

// The channel as a numpy user writes it: every pulse's samples at once, as a
// (pulses, samples per pulse) array of times, summed onto the axis with one
// bincount.
const char* kPeer = R"(
import json, sys, timeit
import numpy as np
spec = json.load(open(sys.argv[1]))
rate, stop, width = spec['rate'], spec['stop'], spec['width']
amp, freq, delta, bf, phase, start = np.array(spec['pulses']).T
n = int(round(stop * rate))

def channel():
    lo = np.ceil(start * rate - 1e-9).astype(np.int64)
    hi = np.ceil((start + width) * rate - 1e-9).astype(np.int64)
    k = np.arange((hi - lo).max())
    idx = lo[:, None] + k
    inside = k < (hi - lo)[:, None]
    ts = idx / rate
    x = ts - (start + width / 2)[:, None]
    u = np.abs(x) / (width / 2)
    e0 = 0.5 * (1 + np.cos(np.pi * u))
    e1 = -0.5 * (np.pi / (width / 2)) * np.sin(np.pi * u) * np.sign(x)
    theta = 2 * np.pi * delta[:, None] * x + phase[:, None] + 2 * np.pi * freq[:, None] * ts
    v = amp[:, None] * (e0 * np.cos(theta) + (1 / (2 * np.pi * bf))[:, None] * e1 * np.sin(theta))
    return np.bincount(idx[inside], weights=v[inside], minlength=n)[:n]

ours = np.fromfile(sys.argv[2])
mine = channel()
assert np.max(np.abs(mine - ours)) < 1e-9, np.max(np.abs(mine - ours))
best = min(timeit.repeat(channel, number=1, repeat=5))
print(json.dumps({'seconds': best}))
)";

// Seconds numpy needs for the channel (best of five), after checking that its
// samples agree with ours; 0 when the peer is skipped or fails.
double numpy_seconds(const std::vector<double>& ours) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return 0;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kv-waveforms-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nlohmann::json spec = {{"rate", kRate}, {"stop", kStop}, {"width", kWidth}, {"pulses", nlohmann::json::array()}};
  for (const auto& p : pulses())
    spec["pulses"].push_back({p.amp, p.freq, p.delta, p.block_freq, p.phase, p.start});
  std::ofstream(dir / "spec.json") << spec.dump();
  std::ofstream(dir / "script.py") << kPeer;
  std::ofstream(dir / "ours.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size() * sizeof(double)));
  const std::string cmd = "/usr/bin/python3 -I " + (dir / "script.py").string() + " " + (dir / "spec.json").string() +
                          " " + (dir / "ours.bin").string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  try {
    return nlohmann::json::parse(out).at("seconds").get<double>();
  } catch (...) {
    std::fprintf(stderr, "numpy peer failed: %s\n", out.c_str());
    return 0;
  }
}

void BM_SampleDragChannel(benchmark::State& state) {
  const wf::Wave ch = channel();
  std::vector<double> samples;
  double best = 1e300;  // seconds, best iteration (the peer's figure is its best run too)
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    samples = ch->sample(kRate, 0.0, kStop);
    benchmark::DoNotOptimize(samples.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double n = static_cast<double>(samples.size());
  state.counters["samples_per_s"] = n / best;
  const double alike = bench_support::like_timeit([&] { samples = ch->sample(kRate, 0.0, kStop); }, 5, 0.0);
  state.counters["timeit_samples_per_s"] = n / alike;
  const double peer = numpy_seconds(samples);
  if (peer > 0) {
    state.counters["numpy_samples_per_s"] = n / peer;
    state.counters["x_faster"] = peer / alike;
  }
}

BENCHMARK(BM_SampleDragChannel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
