// Code assembly and the compiled road per point.
//
//   BM_AssemblyCode/veyra|s18   `assembly_code` of the demo chip's Rabi
//       point with all six qubits driven and read (compiled once; each
//       iteration assembles a fresh copy). Counters: us_per_point,
//       share_of_point (of the 102.4 ms hardware time of a 1,024-shot point at
//       100 us), compile_us (compiling the same six-qubit point, best of 20
//       in the same run: the "six-qubit Rabi point" compile; BM_Rabi_DemoChip
//       of bench/vuzave compiles a Rabi point of two of the six qubits),
//       of_compile (assembly / compile). Goals: under 20 us
//       and under a tenth of the compile time. No peer exists.
//   BM_AssemblySynthetic  256 waveform texts (stacks of 10, 49, 50 and 500
//       pieces, 64 each) and 64 captures on 8 AD channels. Goal: under 1 ms.
//   BM_CompiledPoint  one whole point of the six-qubit Rabi: compile,
//       assembly, 1,024 simulated shots, decoding. Counters: ms_per_point,
//       share_of_point. Goal: under 1% of 102.4 ms. The instruments keep the
//       readout chain's response of a line from point to point (a sweep
//       reads the same way at every point), so this is a point of a sweep.
//   BM_CompiledPointFirst  the same with the kept responses forgotten before
//       each point: the first point of a sweep.
//   BM_InstrumentsPoint/6|24  the simulated instruments' share of a one-qubit
//       Rabi point (Q0 driven and read) on the demo chip and on that chip
//       grown to 24 qubits: with the chip model built once per task (ours)
//       and built afresh at every point (the peer: a new backend per point).
//       Counters: ms_kept, ms_rebuilt, x_faster = rebuilt / kept.
//   BM_CompiledSpectrumPoint  one point of the six-qubit spectrum_2d: each
//       qubit held at bias 0.1 and driven by a 2 us tone near its f01 there
//       (4,000 drive samples per qubit), then read out; a point of a sweep.
//       Counters as BM_CompiledPoint's. Its share is the qubits' dynamics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/gcc12_restrict.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/sim/readout.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"

namespace {

namespace vz = platform::vuzave;
using base::Value;

constexpr double kPointUs = 1024 * 100.0;  // 102.4 ms

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

Value chip_tree(const char* file) {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

Value rabi_circuit(const platform::razud::TreeContext& ctx) {
  auto t = korvendal::templates::make_template("rabi_in_group");
  const Value qubits = base::tuple({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"});
  const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"drive_amp", 0.1}, {"width", 3e-08}};
  return t->build_circuit(args, ctx);
}

struct Compiled {
  vz::VUzavEode code;
  double compile_us = 0;
};

Compiled compile_rabi(const char* file, const char* arch) {
  korvendal::arch::road::install();
  const platform::razud::TreeContext ctx(chip_tree(file));
  const Value circuit = rabi_circuit(ctx);
  const auto descriptor = vz::resolve_arch(arch);
  auto config = descriptor->local_config.make(ctx.tree().as_dict());
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  options.signal = vz::Signals::iq_avg.value();
  options.shots = 1024;
  Compiled out;
  double best = 1e300;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    out.code = vz::compile(circuit, *config, options);
    best = std::min(best, us_since(t0));
  }
  out.compile_us = best;
  return out;
}

template <auto Hook>
void assembly(benchmark::State& state, const char* file, const char* arch) {
  const Compiled compiled = compile_rabi(file, arch);
  double best = 1e300;
  for (auto _ : state) {
    vz::VUzavEode code = compiled.code;
    const auto t0 = Clock::now();
    auto result = Hook(code, Value());
    benchmark::DoNotOptimize(result);
    best = std::min(best, us_since(t0));
  }
  state.counters["us_per_point"] = best;
  state.counters["share_of_point"] = best / kPointUs;
  state.counters["compile_us"] = compiled.compile_us;
  state.counters["of_compile"] = best / compiled.compile_us;
}

void BM_AssemblyCode_veyra(benchmark::State& state) {
  assembly<&korvendal::arch::veyra::assembly_code>(state, "data/demo-chip.json", "utils.arch:veyra");
}
void BM_AssemblyCode_s18(benchmark::State& state) {
  assembly<&korvendal::arch::s18::assembly_code>(state, "data/demo-chip-s18.json", "utils.arch:s18");
}

vz::VUzavEode synthetic() {
  vz::VUzavEode code;
  code.shots = 1024;
  code.signal = vz::Signals::population.value();
  const int sizes[] = {10, 49, 50, 500};
  for (int w = 0; w < 256; ++w) {
    std::string text;
    for (int k = 0; k < sizes[w % 4]; ++k) {
      if (k) text += " + ";
      text += "(0.5*square(2e-08) >> ";
      text += Value(1e-08 + 4e-08 * k).repr();
      text += ")";
    }
    std::string address = "E";
    address += std::to_string(w);
    address += ".waveform.RF";
    code.waveforms.set(address, text);
  }
  for (int c = 0; c < 64; ++c) {
    base::Dict params{{"frequency", 6.05e9 + 1e6 * c}, {"duration", 2e-06}, {"w", nullptr}, {"weight", "one()"}};
    const std::string n = std::to_string(c), line = std::to_string(c % 8);
    vz::Capture capture(std::string("Q").append(n), base::tuple({"result", c}), 1e-06 + 1e-08 * c, "state",
                        std::move(params));
    vz::MultADChannel h;
    h.IQ.name = std::string("AD").append(line).append(".CH1");
    h.IQ.trigger = std::string("M").append(line).append(".waveform.TRIG");
    h.IQ.triggerDelay = 5e-07;
    h.IQ.commandAddresses = {{"triggerDelayAddress", ""}};
    h.lo_freq = 6e9;
    capture.hardware = h;
    code.measures.push_back(std::move(capture));
  }
  return code;
}

void BM_AssemblySynthetic(benchmark::State& state) {
  const vz::VUzavEode code0 = synthetic();
  double best = 1e300;
  for (auto _ : state) {
    vz::VUzavEode code = code0;
    const auto t0 = Clock::now();
    auto result = korvendal::arch::veyra::assembly_code(code, Value());
    benchmark::DoNotOptimize(result);
    best = std::min(best, us_since(t0));
  }
  state.counters["us_per_point"] = best;
}

Value spectrum_circuit(const platform::razud::TreeContext& ctx) {
  auto t = korvendal::templates::make_template("spectrum_2d");
  const Value qubits = base::tuple({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"});
  const base::Dict args{{"qubits", qubits},   {"qubits_read", qubits}, {"drive_amp", 0.01},
                        {"duration", 2e-06},  {"freq", -2e7},          {"absolute", false},
                        {"bias", 0.1}};
  return t->build_circuit(args, ctx);
}

void compiled_point(benchmark::State& state, bool first, bool spectrum = false) {
  korvendal::arch::road::install();
  const platform::razud::TreeContext ctx(chip_tree("data/demo-chip.json"));
  base::SuppressStdout quiet_build;
  const Value circuit = spectrum ? spectrum_circuit(ctx) : rabi_circuit(ctx);
  platform::razud::sim::CompiledInstruments backend;
  const platform::razud::TaskSpec spec{"Rabi", "iq_avg", 1024, false};
  const base::Dict args, instruments;
  const std::vector<std::size_t> index{0};
  base::SuppressStdout quiet;
  double best = 1e300;
  for (auto _ : state) {
    if (first) platform::razud::sim::forget_line_responses();
    const auto t0 = Clock::now();
    const Value program = korvendal::arch::road::compile_point(circuit, ctx, spec);
    Value r = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
    benchmark::DoNotOptimize(r);
    best = std::min(best, us_since(t0));
  }
  state.counters["ms_per_point"] = best / 1e3;
  state.counters["share_of_point"] = best / kPointUs;
}

// The demo chip with Q6, Q7, ... as copies of Q5 (read on no line) up to
// `qubits` qubits.
Value grown_chip(std::size_t qubits) {
  Value tree = chip_tree("data/demo-chip.json");
  base::Dict& t = tree.as_dict();
  for (std::size_t q = 6; q < qubits; ++q) {
    KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
    const std::string name = "Q" + std::to_string(q);
    KV_GCC12_FALSE_RESTRICT_END
    Value copy = t.at(Value("Q5"));
    copy.as_dict().set(Value("probe"), Value("none"));
    t.set(Value(name), copy);
    for (const char* gate : {"R", "Measure"}) {
      base::Dict& g = t.at(Value("gate")).as_dict().at(Value(gate)).as_dict();
      g.set(Value(name), Value(g.at(Value("Q5"))));
    }
  }
  return tree;
}

void BM_InstrumentsPoint(benchmark::State& state) {
  korvendal::arch::road::install();
  const auto qubits = static_cast<std::size_t>(state.range(0));
  const Value tree = grown_chip(qubits);
  const platform::razud::TreeContext ctx(tree);
  auto t = korvendal::templates::make_template("rabi_in_group");
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})}, {"drive_amp", 0.1},
                        {"width", 3e-08}};
  const Value circuit = t->build_circuit(args, ctx);
  const platform::razud::TaskSpec spec{"Rabi", "iq_avg", 1024, false, std::make_shared<const Value>(tree)};
  const base::Dict instruments;
  const std::vector<std::size_t> index{0};
  base::SuppressStdout quiet;
  const Value program = korvendal::arch::road::compile_point(circuit, ctx, spec);
  platform::razud::sim::CompiledInstruments kept;
  const platform::razud::PointRequest point{spec, args, instruments, circuit, program, ctx, index};
  kept.acquire(point);
  double best_kept = 1e300, best_rebuilt = 1e300;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Value r = kept.acquire(point);
    best_kept = std::min(best_kept, us_since(t0));
    platform::razud::sim::CompiledInstruments fresh;
    t0 = Clock::now();
    Value r2 = fresh.acquire(point);
    best_rebuilt = std::min(best_rebuilt, us_since(t0));
    if (!(r["iq_avg"] == r2["iq_avg"])) state.SkipWithError("the kept and the rebuilt model measure differently");
    benchmark::DoNotOptimize(r);
  }
  state.counters["ms_kept"] = best_kept / 1e3;
  state.counters["ms_rebuilt"] = best_rebuilt / 1e3;
  state.counters["x_faster"] = best_rebuilt / best_kept;
}

void BM_CompiledPoint(benchmark::State& state) { compiled_point(state, false); }
void BM_CompiledPointFirst(benchmark::State& state) { compiled_point(state, true); }
void BM_CompiledSpectrumPoint(benchmark::State& state) { compiled_point(state, false, true); }

}  // namespace

BENCHMARK(BM_AssemblyCode_veyra)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_AssemblyCode_s18)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_AssemblySynthetic)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_CompiledPoint)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompiledPointFirst)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_InstrumentsPoint)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompiledSpectrumPoint)->Unit(benchmark::kMillisecond)->MinTime(1);
