// What the largest readout the digitisers keep costs: t1 points on all six
// qubits of a demo chip with every Measure gate at the longest duration that
// the chip's digitisers keep at their rate (the default acquisition memory,
// 2^20 samples, at 1 GS/s: 1.04856 ms), as the sweep loop runs them
// (builder, compile with the gate library, the simulated instruments and the
// decoding), each in a process of its own (this program again).
//
// BM_LongestReadout/<chip>: one point, then two more with the readout tone
// moved (another Measure frequency each: new responses while the last ones
// are kept), at 1,024 shots. Chips: 0 the demo chip (I/Q readout tones,
// veyra), 1 the veyra2 demo chip (DDS readout tones brought down from their
// carrier). Counters: duration_s (the Measure duration), first_s (seconds of
// the first point), next_s (seconds of the two points with new tones),
// peak_mb (the process's highest resident memory) and grown_mb (that less
// what it held before the first point). Goal: peak_mb within about 1,000.
//
// BM_CancelledReadout: a t1 point on Q0 of the demo chip whose AWGs and
// digitisers hold 2^31 samples a channel, its Measure gate 10 ms long (a
// record of 10^7 samples at 1 GS/s, filtered over 2^24 points), run whole,
// then again (with another tone) on a thread whose cancel comes a second
// into it. Counters: point_s and point_cpu_s (seconds and processor seconds
// of the whole point), cancel_ms (from the cancel to the point's stop).
// Goal: cancel_ms within about 1,000.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/heap.hpp"
#include "base/output.hpp"
#include "korvendal/task/mcp/acquisition_memory.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/readout.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "support/fixture_context.hpp"
#include "support/road_point.hpp"

namespace {

using base::Value;
using Clock = std::chrono::steady_clock;
namespace road = korvendal::arch::road;

struct Chip {
  const char* file;
  const char* arch;
};
constexpr Chip kChips[] = {{"data/demo-chip.json", "utils.arch:veyra"}, {"data/demo-chip-veyra2.json", "utils.arch:veyra2"}};
constexpr const char* kQubits[] = {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"};

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// kB of a "Vm..:" line of /proc/self/status.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size()));
  }
  return 0;
}

// The longest Measure duration the default digitiser keeps at 1 GS/s, as
// the tools' check names it.
double longest_duration() {
  const double per = static_cast<double>(platform::razud::kDefaultAcquisitionMemory);
  return korvendal::task::mcp::down_to_digits(per / platform::razud::kDefaultDigitiserRate -
                                              korvendal::task::mcp::kRecordSlack);
}

// The chip's tree with every Measure gate at `duration`, its readout
// frequency moved by `shift`.
Value tree_of(const Chip& chip, double duration, double shift) {
  Value tree = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/" + chip.file);
  for (const char* q : kQubits) {
    base::Dict& params = tree.as_dict().at(Value("gate")).as_dict().at(Value("Measure")).as_dict().at(Value(q))
                             .as_dict().at(Value("params")).as_dict();
    params.set(Value("duration"), Value(duration));
    params.set(Value("frequency"), Value(params.at(Value("frequency")).to_real() + shift));
  }
  return tree;
}

// One t1 point on the six qubits as the sweep loop runs it.
void t1_point(const Value& tree) {
  const platform::razud::TreeContext ctx(tree);
  const Value qubits = base::tuple({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"});
  const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"delay", 1e-06}};
  benchmark::DoNotOptimize(bench_support::road_point("t1_1d", "T1", "population", 1024, args, ctx));
}

constexpr const char* kChildFlag = "--longest-readout-child";

// In the child: the points; prints the resident memory before them, the
// seconds of the first and of the next two, and the highest resident memory.
int child(int which) {
  const Chip& chip = kChips[which];
  ::setenv("VEDEZ_ARCH", chip.arch, 1);
  road::install();
  double start_kb = 0, first = 0, next = 0;
  {
    base::SuppressStdout quiet;
    const Value trees[] = {tree_of(chip, longest_duration(), 0), tree_of(chip, longest_duration(), 1e5),
                           tree_of(chip, longest_duration(), 2e5)};
    start_kb = status_kb("VmRSS:");
    first = seconds_of([&] { t1_point(trees[0]); });
    next = seconds_of([&] {
      t1_point(trees[1]);
      t1_point(trees[2]);
    });
  }
  std::printf("%.17g %.17g %.17g %.17g\n", start_kb, first, next, status_kb("VmHWM:"));
  return 0;
}

void BM_LongestReadout(benchmark::State& state) {
  double start_kb = 0, first = 0, next = 0, peak_kb = 0;
  for (auto _ : state) {
    const std::string command =
        "/proc/" + std::to_string(::getpid()) + "/exe " + kChildFlag + " " + std::to_string(state.range(0));
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr || std::fscanf(out, "%lf %lf %lf %lf", &start_kb, &first, &next, &peak_kb) != 4 ||
        ::pclose(out) != 0) {
      state.SkipWithError("the child running the readout failed");
      return;
    }
  }
  state.counters["duration_s"] = longest_duration();
  state.counters["first_s"] = first;
  state.counters["next_s"] = next;
  state.counters["peak_mb"] = peak_kb / 1024;
  state.counters["grown_mb"] = (peak_kb - start_kb) / 1024;
}
BENCHMARK(BM_LongestReadout)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The demo chip whose AWGs and digitisers hold 2^31 samples a channel, Q0's
// Measure gate `duration` long at the frequency moved by `shift`.
Value chip_keeping_more(double duration, double shift) {
  Value tree = tree_of(kChips[0], duration, shift);
  for (auto& [name, dev] : tree.as_dict().at(Value("dev")).as_dict()) {
    if (name.as_text().starts_with("AWG")) dev.as_dict().set(Value("waveform_memory"), std::int64_t{1} << 31);
    if (name.as_text().starts_with("AD")) dev.as_dict().set(Value("acquisition_memory"), std::int64_t{1} << 31);
  }
  return tree;
}

// A t1 point on Q0 alone.
void t1_point_q0(const Value& tree) {
  const platform::razud::TreeContext ctx(tree);
  const Value q = base::tuple({"Q0"});
  const base::Dict args{{"qubits", q}, {"qubits_read", q}, {"delay", 1e-06}};
  benchmark::DoNotOptimize(bench_support::road_point("t1_1d", "T1", "population", 1024, args, ctx));
}

void BM_CancelledReadout(benchmark::State& state) {
  road::install();
  const base::SuppressStdout quiet;
  double point_s = 0, point_cpu_s = 0, cancel_ms = 0;
  for (auto _ : state) {
    const auto cpu = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    const double c0 = cpu();
    point_s = seconds_of([&] { t1_point_q0(chip_keeping_more(0.01, 0)); });
    point_cpu_s = cpu() - c0;
    platform::razud::sim::forget_line_responses();
    base::CancelSource source;
    Clock::time_point stopped;
    std::thread point([&] {
      const base::CancelScope scope(source.token());
      try {
        t1_point_q0(chip_keeping_more(0.01, 1e5));
      } catch (const base::CancelledError&) {
      }
      stopped = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point cancelled = Clock::now();
    source.cancel("the benchmark cancelled the point");
    point.join();
    cancel_ms = std::chrono::duration<double, std::milli>(stopped - cancelled).count();
    platform::razud::sim::forget_line_responses();
  }
  state.counters["point_s"] = point_s;
  state.counters["point_cpu_s"] = point_cpu_s;
  state.counters["cancel_ms"] = cancel_ms;
}
BENCHMARK(BM_CancelledReadout)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The heap settings of the service's process, where the road runs.
int main(int argc, char** argv) {
  base::keep_freed_memory();
  if (argc == 3 && std::string(argv[1]) == kChildFlag) return child(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
