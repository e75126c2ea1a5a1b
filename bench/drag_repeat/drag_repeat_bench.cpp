// What one point costs as its circuit grows, for every pulse shape the "R"
// gate can take: the DRAG scan's point with N_repeat blocks of three "R"
// pulses on Q0 of the demo chip, as the sweep loop runs it (builder,
// compile with the gate library, the simulated instruments and the
// decoding), each round with a new offset, so that nothing compiled or
// sampled before is reused.
//
// The shapes (the gate's settings on Q0; the chip's own are "cos"):
//   cos       cosPulse, no DRAG correction (the scan's offset goes on the
//             gate's amplitude);
//   DRAG      cosPulse with the DRAG correction (the offset on "beta");
//   cosh      coshPulse with the settings rabi writes (detuning 0, beta 0,
//             30 ns buffer), the offset on "beta";
//   gaussian  the Gaussian envelope, otherwise as cosh;
//   square    the shape name "square" (the gate plays its Gaussian
//             envelope for any name it does not know), otherwise as cosh.
//
// BM_DragRepeat/<shape>: points of N_repeat 1,000 and 4,000 timed in turn
// (so that the machine's load falls on both alike). Goal: ratio_4000_1000
// (the processor time at 4,000 / that at 1,000, medians) at most 4.5 with 4x
// the pulses. Counters: ms_1000, ms_4000 (wall-clock medians),
// ratio_4000_1000, wall_ratio (the same of the wall clock, which also counts
// the waits for a core on a loaded machine).
//
// BM_DragRepeatLarge/<shape>: the same at 10,000 and 40,000 (three rounds),
// where a point takes a few hundred megabytes. Counters: s_10000, s_40000,
// ratio_40000_10000, wall_ratio; the same goal.
//
// BM_LongestPulse: the longest drive pulse the demo chip's drive channels
// hold (rabi's two pulses of `width` fill the waveform memory), one point at
// 1,024 shots, run in a process of its own (this program again). Counters:
// width_s, seconds, peak_mb (the process's highest resident memory) and
// grown_mb (that less what it held before the point). Goal: peak_mb within
// about 1,000.
//
// BM_MostPulses/<shape>: the same for the most pulses the tools' check lets
// pass with the shape's settings (drag's longest N_repeat on one qubit; the
// option max_pulses allows as many on all qubits together). Counters:
// N_repeat, seconds, peak_mb, grown_mb; the same goal.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/heap.hpp"
#include "base/output.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "support/chips.hpp"
#include "support/fixture_context.hpp"
#include "support/pinned_here.hpp"
#include "support/road_point.hpp"

namespace {

using base::Value;
using Clock = std::chrono::steady_clock;
namespace road = korvendal::arch::road;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Wall-clock and processor seconds (this thread's, where the point runs).
struct Seconds {
  double wall = 0, cpu = 0;
};

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Seconds timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  const double c0 = thread_cpu();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), thread_cpu() - c0};
}

double seconds_of(const std::function<void()>& f) { return timed(f).wall; }

const Value& demo_tree() {
  static const Value tree = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
  return tree;
}

// A shape: Q0's "R" gate settings and the gate parameter the scan offsets.
struct Shape {
  const char* name;
  std::vector<std::pair<const char*, Value>> settings;
  const char* scanned;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"cos", {}, "amp"},
      {"DRAG", {}, "beta"},
      {"cosh", {{"shape", Value("coshPulse")}, {"delta", Value(0)}, {"beta", Value(0)}, {"buffer", Value(3e-08)}},
       "beta"},
      {"gaussian",
       {{"shape", Value("gaussian")}, {"delta", Value(0)}, {"beta", Value(0)}, {"buffer", Value(3e-08)}},
       "beta"},
      {"square", {{"shape", Value("square")}, {"delta", Value(0)}, {"beta", Value(0)}, {"buffer", Value(3e-08)}},
       "beta"},
  };
  return all;
}

const Shape& shape_named(const std::string& name) {
  for (const Shape& s : shapes())
    if (name == s.name) return s;
  std::fprintf(stderr, "no shape %s\n", name.c_str());
  std::exit(2);
}

// The demo chip's tree with Q0's gate set as the shape says, as a context
// of its own (made once per shape and kept).
const platform::razud::TreeContext& context_of(const Shape& shape) {
  static std::map<std::string, std::unique_ptr<platform::razud::TreeContext>> made;
  auto& ctx = made[shape.name];
  if (!ctx) {
    base::Dict tree = demo_tree().as_dict();
    base::Dict gate = tree.at(Value("gate")).as_dict();
    base::Dict r = gate.at(Value("R")).as_dict();
    base::Dict q0 = r.at(Value("Q0")).as_dict();
    base::Dict params = q0.at(Value("params")).as_dict();
    for (const auto& [key, value] : shape.settings) params.set(Value(key), value);
    q0.set(Value("params"), Value(std::move(params)));
    r.set(Value("Q0"), Value(std::move(q0)));
    gate.set(Value("R"), Value(std::move(r)));
    tree.set(Value("gate"), Value(std::move(gate)));
    ctx = std::make_unique<platform::razud::TreeContext>(Value(std::move(tree)));
  }
  return *ctx;
}

// One point of `module` as the sweep loop runs it.
Value run_point(const char* module, const char* title, const char* signal, const base::Dict& args,
                const platform::razud::TreeContext& ctx, std::int64_t shots) {
  return bench_support::road_point(module, title, signal, shots, args, ctx);
}

// The scan's offset: a new one at every point, so that every pulse is new.
double offset = 0;

Seconds drag_point(const Shape& shape, std::int64_t repeat, double lamb) {
  const Value q = base::tuple({"Q0"});
  const base::Dict args{{"qubits", q},       {"qubits_read", q},   {"lamb", lamb},
                        {"N_repeat", repeat}, {"pulsePair", 1},     {"beta", shape.scanned}};
  return timed(
      [&] { benchmark::DoNotOptimize(run_point("allxy_drag", "drag", "population", args, context_of(shape), 1024)); });
}

double next_lamb(const Shape& shape) {
  offset += 1e-13;
  // An amplitude is offset by a tiny fraction of itself; beta by a few
  // femtoseconds around the demo chip's optimum.
  return std::string(shape.scanned) == "amp" ? offset * 1e-3 : -1.5e-10 + offset;
}

Seconds drag_point(const Shape& shape, std::int64_t repeat) { return drag_point(shape, repeat, next_lamb(shape)); }

// Medians of `rounds` points of `small` and `large` repetitions timed in
// turn: wall-clock seconds, and the processor seconds whose ratio is the
// goal's (on a machine shared with other work, the wall clock also counts
// the waits for a core).
struct InTurn {
  double small_wall, large_wall, small_cpu, large_cpu;
};

InTurn timed_in_turn(const Shape& shape, std::int64_t small, std::int64_t large, int rounds) {
  road::install();
  base::SuppressStdout quiet;
  const bench_support::PinnedHere pinned;
  std::vector<double> a, b, ca, cb;
  drag_point(shape, 100);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    const Seconds x = drag_point(shape, small), y = drag_point(shape, large);
    a.push_back(x.wall), ca.push_back(x.cpu), b.push_back(y.wall), cb.push_back(y.cpu);
  }
  return {median(a), median(b), median(ca), median(cb)};
}

void BM_DragRepeat(benchmark::State& state, const char* name) {
  InTurn t{};
  for (auto _ : state) t = timed_in_turn(shape_named(name), 1000, 4000, 11);
  state.counters["ms_1000"] = t.small_wall * 1e3;
  state.counters["ms_4000"] = t.large_wall * 1e3;
  state.counters["ratio_4000_1000"] = t.large_cpu / t.small_cpu;
  state.counters["wall_ratio"] = t.large_wall / t.small_wall;
}

void BM_DragRepeatLarge(benchmark::State& state, const char* name) {
  InTurn t{};
  for (auto _ : state) t = timed_in_turn(shape_named(name), 10000, 40000, 3);
  state.counters["s_10000"] = t.small_wall;
  state.counters["s_40000"] = t.large_wall;
  state.counters["ratio_40000_10000"] = t.large_cpu / t.small_cpu;
  state.counters["wall_ratio"] = t.large_wall / t.small_wall;
}

// kB of a "Vm..:" line of /proc/self/status.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size()));
  }
  return 0;
}

constexpr const char* kChildFlag = "--one-point-child";

// The drive channel's memory as the stand-in answers it for the demo chip.
korvendal::task::mcp::ChannelMemory demo_memory() {
  return {static_cast<double>(platform::razud::kDefaultWaveformMemory), 2e9};
}

// The longest N_repeat that the tools' check lets pass with the shape's
// gate settings (on one qubit, the option max_pulses at its default).
std::int64_t most_repeat(const Shape& shape) {
  const Value params = context_of(shape).query("gate.R.Q0.params");
  return static_cast<std::int64_t>(
      korvendal::task::mcp::most_argument("drag", params, demo_memory()).value_or(0));
}

// The longest width of rabi's two pulses that the check lets pass (the
// chip's own gate).
double longest_width() {
  const Value params = context_of(shapes().front()).query("gate.R.Q0.params");
  return korvendal::task::mcp::most_argument("rabi", params, demo_memory()).value_or(0);
}

// In the child: one point ("rabi": the longest pulse; a shape's name: the
// most pulses with that shape, or `repeat` when given); prints the resident
// memory at its start, the seconds and the highest resident memory.
int one_point_child(const std::string& what, std::int64_t repeat) {
  road::install();
  double start_kb = 0, seconds = 0;
  {
    base::SuppressStdout quiet;
    start_kb = status_kb("VmRSS:");
    const Value q = base::tuple({"Q0"});
    if (what == "rabi") {
      const base::Dict args{{"qubits", q}, {"qubits_read", q}, {"width", longest_width()}, {"drive_amp", 0.2}};
      seconds = seconds_of([&] { run_point("rabi_in_group", "Rabi", "iq_avg", args, context_of(shapes().front()), 1024); });
    } else {
      const Shape& shape = shape_named(what);
      seconds = drag_point(shape, repeat > 0 ? repeat : most_repeat(shape)).wall;
    }
  }
  std::printf("%.17g %.17g %.17g\n", start_kb, seconds, status_kb("VmHWM:"));
  return 0;
}

struct ChildRun {
  double start_kb = 0, seconds = 0, peak_kb = 0;
};

bool run_child(const std::string& what, std::int64_t repeat, ChildRun& out) {
  // A process of its own, whose highest resident memory is the point's.
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + kChildFlag + " " + what + " " +
                              std::to_string(repeat);
  FILE* child = ::popen(command.c_str(), "r");
  return child != nullptr && std::fscanf(child, "%lf %lf %lf", &out.start_kb, &out.seconds, &out.peak_kb) == 3 &&
         ::pclose(child) == 0;
}

void report(benchmark::State& state, const ChildRun& run) {
  state.counters["seconds"] = run.seconds;
  state.counters["peak_mb"] = run.peak_kb / 1024;
  state.counters["grown_mb"] = (run.peak_kb - run.start_kb) / 1024;
}

void BM_MostPulses(benchmark::State& state, const char* name) {
  ChildRun run;
  for (auto _ : state) {
    if (!run_child(name, 0, run)) {
      state.SkipWithError("the child running the pulses failed");
      return;
    }
  }
  state.counters["N_repeat"] = static_cast<double>(most_repeat(shape_named(name)));
  report(state, run);
}

void BM_LongestPulse(benchmark::State& state) {
  ChildRun run;
  for (auto _ : state) {
    if (!run_child("rabi", 0, run)) {
      state.SkipWithError("the child running the pulse failed");
      return;
    }
  }
  state.counters["width_s"] = longest_width();
  report(state, run);
}

}  // namespace

BENCHMARK_CAPTURE(BM_DragRepeat, cos, "cos")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DragRepeat, DRAG, "DRAG")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DragRepeat, cosh, "cosh")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DragRepeat, gaussian, "gaussian")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DragRepeat, square, "square")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DragRepeatLarge, cos, "cos")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DragRepeatLarge, cosh, "cosh")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DragRepeatLarge, gaussian, "gaussian")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongestPulse)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MostPulses, cos, "cos")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MostPulses, DRAG, "DRAG")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MostPulses, cosh, "cosh")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MostPulses, gaussian, "gaussian")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MostPulses, square, "square")->Iterations(1)->Unit(benchmark::kSecond);

// The heap settings of the service's process, where the road runs.
int main(int argc, char** argv) {
  base::keep_freed_memory();
  if (argc == 4 && std::string(argv[1]) == kChildFlag) return one_point_child(argv[2], std::stoll(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
