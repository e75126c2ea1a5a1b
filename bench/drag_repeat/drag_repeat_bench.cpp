// What one point costs as its circuit grows: the DRAG scan's point with
// N_repeat blocks of three "R" pulses on Q0 of the demo chip, as the sweep
// loop runs it (builder, compile with the gate library, the simulated
// instruments and the decoding), each round with a new `lamb`, so that
// nothing compiled or sampled before is reused.
//
// BM_DragRepeat: points of N_repeat 1,000 and 4,000 timed in turn (so that
// the machine's load falls on both alike), then one of 6,000. Goal:
// ratio_4000_1000 (time at 4,000 / time at 1,000) at most 4.5 with 4x the
// pulses. Counters: ms_1000, ms_4000 (medians), ms_6000, ratio_4000_1000.
//
// BM_LongestPulse: the longest drive pulse the demo chip's instruments
// hold (rabi's two pulses of `width` fill the drive channel's waveform
// memory), one point at 1,024 shots, run in a process of its own (this
// program again). Counters: width_s, seconds, peak_mb (the process's
// highest resident memory) and grown_mb (that less what it held before the
// point). Goal: grown_mb within about 1,000.
//
// BM_MostPulses: the same for the most pulses the channel holds, drag's
// largest N_repeat (three 20-ns pulses each). Counters: N_repeat, seconds,
// peak_mb, grown_mb; the same goal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/heap.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "support/chips.hpp"
#include "support/fixture_context.hpp"
#include "support/pinned_here.hpp"

namespace {

using base::Value;
using Clock = std::chrono::steady_clock;
namespace road = korvendal::arch::road;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const Value& demo_tree() {
  static const Value tree = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
  return tree;
}

const platform::razud::TreeContext& demo_chip() {
  static const platform::razud::TreeContext ctx(demo_tree());
  return ctx;
}

// One point of `module` as the sweep loop runs it.
Value run_point(const char* module, const char* title, const char* signal, const base::Dict& args,
                std::int64_t shots) {
  static const std::shared_ptr<platform::razud::Backend> backend = road::backend();
  const auto t = korvendal::templates::make_template(module);
  const auto& ctx = demo_chip();
  const platform::razud::TaskSpec spec{title, signal, shots, false};
  const Value circuit = t->build_circuit(args, ctx);
  const Value program = road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{0};
  const base::Dict instruments;
  return backend->acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
}

double lamb = -1.5e-10;

double drag_point(std::int64_t repeat) {
  lamb += 1e-13;  // a new circuit every time
  const Value q = base::tuple({"Q0"});
  const base::Dict args{{"qubits", q}, {"qubits_read", q}, {"lamb", lamb}, {"N_repeat", repeat},
                        {"pulsePair", 1}};
  return seconds_of([&] { benchmark::DoNotOptimize(run_point("allxy_drag", "drag", "population", args, 1024)); });
}

void BM_DragRepeat(benchmark::State& state) {
  road::install();
  base::SuppressStdout quiet;
  const bench_support::PinnedHere pinned;
  constexpr int kRounds = 15;
  std::vector<double> small, large;
  double largest = 0;
  for (auto _ : state) {
    drag_point(100);  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      small.push_back(drag_point(1000));
      large.push_back(drag_point(4000));
    }
    largest = drag_point(6000);
  }
  const double a = median(small), b = median(large);
  state.counters["ms_1000"] = a * 1e3;
  state.counters["ms_4000"] = b * 1e3;
  state.counters["ms_6000"] = largest * 1e3;
  state.counters["ratio_4000_1000"] = b / a;
}
BENCHMARK(BM_DragRepeat)->Iterations(1)->Unit(benchmark::kMillisecond);

// kB of a "Vm..:" line of /proc/self/status.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size()));
  }
  return 0;
}

constexpr const char* kChildFlag = "--longest-pulse-child";

// The longest drive pulse the demo chip's drive channels hold: two "R"
// pulses of rabi's width (no plateau) fill the channel's waveform memory
// at its clock, but for the sample the check keeps at either end.
double longest_width() {
  return std::floor((static_cast<double>(platform::razud::kDefaultWaveformMemory) - 2) / 2e9 / 2 * 1e10) / 1e10;
}

// The most repetitions of drag's three 20-ns pulses that the channel holds.
std::int64_t longest_repeat() {
  return static_cast<std::int64_t>((static_cast<double>(platform::razud::kDefaultWaveformMemory) - 2) / 2e9 / 6e-08);
}

// In the child: one point of the longest pulse (`what` "rabi") or the most
// pulses ("drag"); prints the resident memory at its start, the seconds and
// the highest resident memory.
int longest_pulse_child(const std::string& what) {
  road::install();
  double start_kb = 0, seconds = 0;
  {
    base::SuppressStdout quiet;
    start_kb = status_kb("VmRSS:");
    const Value q = base::tuple({"Q0"});
    if (what == "rabi") {
      const base::Dict args{{"qubits", q}, {"qubits_read", q}, {"width", longest_width()}, {"drive_amp", 0.2}};
      seconds = seconds_of([&] { run_point("rabi_in_group", "Rabi", "iq_avg", args, 1024); });
    } else {
      seconds = drag_point(longest_repeat());
    }
  }
  std::printf("%.17g %.17g %.17g\n", start_kb, seconds, status_kb("VmHWM:"));
  return 0;
}

void longest(benchmark::State& state, const char* what, const char* length_counter, double length) {
  double start_kb = 0, seconds = 0, peak_kb = 0;
  for (auto _ : state) {
    // A process of its own, whose highest resident memory is the point's.
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + kChildFlag + " " + what;
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr || std::fscanf(child, "%lf %lf %lf", &start_kb, &seconds, &peak_kb) != 3 ||
        ::pclose(child) != 0) {
      state.SkipWithError("the child running the pulse failed");
      return;
    }
  }
  state.counters[length_counter] = length;
  state.counters["seconds"] = seconds;
  state.counters["peak_mb"] = peak_kb / 1024;
  state.counters["grown_mb"] = (peak_kb - start_kb) / 1024;
}

void BM_LongestPulse(benchmark::State& state) { longest(state, "rabi", "width_s", longest_width()); }
BENCHMARK(BM_LongestPulse)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MostPulses(benchmark::State& state) {
  longest(state, "drag", "N_repeat", static_cast<double>(longest_repeat()));
}
BENCHMARK(BM_MostPulses)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The heap settings of the service's process, where the road runs.
int main(int argc, char** argv) {
  base::keep_freed_memory();
  if (argc == 3 && std::string(argv[1]) == kChildFlag) return longest_pulse_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
