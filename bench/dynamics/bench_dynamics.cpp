// The qubit integrator on long drives.
//
//   BM_SteadyTone/<us>: a tone held on for 10 us to 1 s (2e4 to 2e9 steps
//   at 2 GS/s): past its first block of steps it is taken at once, so its
//   time stays that of a block whatever its length.
//   BM_ShapedPulse/<us>: a cosine pulse of 10 us to 1 ms, whose envelope
//   changes at every sample, stepped through: time per microsecond of pulse
//   (what a long shaped pulse costs a point).
#include <benchmark/benchmark.h>

#include <numbers>
#include <vector>

#include "platform/razud/sim/dynamics.hpp"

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

}  // namespace

BENCHMARK_MAIN();
