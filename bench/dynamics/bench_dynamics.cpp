// The qubit integrator on long drives.
//
//   BM_SteadyTone/<us>: a tone held on for 10 us to 1 s (2e4 to 2e9 steps
//   at 2 GS/s): past its first block of steps it is taken at once, so its
//   time stays that of a block whatever its length.
//   BM_ShapedPulse/<us>: a cosine pulse of 10 us to 1 ms, whose envelope
//   changes at every sample, stepped through: time per microsecond of pulse
//   (what a long shaped pulse costs a point).
//   BM_SpectrumPoint/<tone>: one `spectrum` point on Q0 of the demo chip
//   whose AWGs hold 2^31 samples a channel, as the sweep loop runs it
//   (builder, compile with the gate library, the simulated instruments with
//   their full-scale check, the decoding; 512 shots), its drive held for 1,
//   4, 5, 10 and 100 ms, timed in turn over rounds (medians). Tones: 0 at
//   the qubit (the gate's calibrated frequency, 150 MHz below the drive's
//   LO), 1 at the absolute frequency 0 Hz (4.67 GHz below the LO, beyond the
//   channel's band; its samples' phases carry the most rounding). The peer
//   is the 1-ms point: goal ratio_100ms_1ms (the 100-ms point's processor
//   time over the 1-ms point's) at most 1.5, flat. Counters: ms_1, ms_4,
//   ms_5, ms_10, ms_100 (processor milliseconds), ratio_100ms_1ms, and
//   steps_100ms, the steps the qubit took one by one in the 100-ms point
//   (stepping through it would be 2e8).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/dynamics.hpp"
#include "support/fixture_context.hpp"
#include "support/pinned_here.hpp"
#include "support/road_point.hpp"

namespace {

namespace sim = platform::razud::sim;
namespace wf = platform::waveforms;

sim::QubitModel qubit() {
  sim::QubitModel m;
  m.truth.f01 = m.truth.f01_max = 5e9;
  m.truth.period = 1;
  m.truth.rabi = 5e7;
  m.truth.t1 = 2e-05;
  m.truth.t2 = 1.5e-05;
  m.f12 = m.truth.f01 - 2.5e8;
  m.frame = m.truth.f01;
  m.sr = 2e9;
  m.lo = m.truth.f01 + 1.5e8;
  return m;
}

sim::Drive drive_of(const wf::Wave& envelope) {
  const double w = -2 * std::numbers::pi * 1.5e8;
  return {{envelope * wf::cos(base::Value(w))}, {envelope * wf::sin(base::Value(w))}, {}};
}

void run(benchmark::State& state, const wf::Wave& envelope, double width) {
  const sim::QubitModel q = qubit();
  const sim::Drive drive = drive_of(envelope);
  const std::vector<double> times{width};
  for (auto _ : state) benchmark::DoNotOptimize(sim::evolve(q, drive, times));
  state.counters["pulse_us"] = width * 1e6;
}

void BM_SteadyTone(benchmark::State& state) {
  const double width = static_cast<double>(state.range(0)) * 1e-6;
  run(state, (base::Value(0.01) * wf::square(base::Value(width))) >> base::Value(width / 2), width);
}
BENCHMARK(BM_SteadyTone)->Arg(10)->Arg(100)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ShapedPulse(benchmark::State& state) {
  const double width = static_cast<double>(state.range(0)) * 1e-6;
  run(state, (base::Value(0.01) * wf::cosPulse(base::Value(width))) >> base::Value(width / 2), width);
  state.counters["us_per_us"] = benchmark::Counter(width * 1e6, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShapedPulse)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + 1e-6 * static_cast<double>(t.tv_nsec);
}

// The demo chip's tree with its AWGs holding 2^31 samples a channel.
const base::Value& chip_holding_more() {
  static const base::Value tree = [] {
    base::Value t = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
    for (auto& [name, dev] : t.as_dict().at(base::Value("dev")).as_dict()) {
      if (name.as_text().starts_with("AWG")) dev.as_dict().set(base::Value("waveform_memory"), std::int64_t{1} << 31);
    }
    return t;
  }();
  return tree;
}

void BM_SpectrumPoint(benchmark::State& state) {
  korvendal::arch::road::install();
  const base::SuppressStdout quiet;
  const bench_support::PinnedHere pinned;
  const platform::razud::TreeContext ctx(chip_holding_more());
  const double held_ms[] = {1, 4, 5, 10, 100};
  constexpr int kRounds = 5;
  const auto point = [&](double ms) {
    const base::Value q = base::tuple({"Q0"});
    base::Dict args{{"qubits", q}, {"qubits_read", q}, {"duration", ms * 1e-3}, {"drive_amp", 0.5}};
    if (state.range(0) == 1) args.set(base::Value("freq"), 0.0);
    const double c0 = thread_cpu_ms();
    benchmark::DoNotOptimize(bench_support::road_point("spectrum", "Spectrum", "population", 512, args, ctx));
    return thread_cpu_ms() - c0;
  };
  std::vector<std::vector<double>> ms(std::size(held_ms));
  std::uint64_t steps = 0;
  for (auto _ : state) {
    for (const double held : held_ms) point(held);  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < std::size(held_ms); ++k) {
        const std::uint64_t before = platform::razud::sim::steps_taken();
        ms[k].push_back(point(held_ms[k]));
        if (held_ms[k] == 100) steps = platform::razud::sim::steps_taken() - before;
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (std::size_t k = 0; k < std::size(held_ms); ++k) {
    state.counters["ms_" + std::to_string(static_cast<int>(held_ms[k]))] = median(ms[k]);
  }
  state.counters["ratio_100ms_1ms"] = median(ms.back()) / median(ms.front());
  state.counters["steps_100ms"] = static_cast<double>(steps);
}
BENCHMARK(BM_SpectrumPoint)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
