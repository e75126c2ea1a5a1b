// The experiment road's own costs per sweep point, in one process.
//
// BM_SimulatedPoint: one point of the singleshot template (signal "iq": the
// shots themselves travel to the result) and of the Rabi template (signal
// "iq_avg") on the demo chip, with 1 and with all 6 qubits: builder, compile
// and assembly, the simulated instruments and the decoding, as the sweep
// loop runs them. Each round times the point at 4,096 shots and at 16,384
// shots in turn, so that the machine's load falls on both alike.
// Goal: ratio_16k_4k (time at 16,384 / time at 4,096) at most 4.5 with 4x
// the shots. Counters: us_4096 and us_16384 (medians), ratio_16k_4k. The
// process has the service's heap settings (base/heap.hpp).
//
// BM_Lattice72RabiPoint: the 72-qubit Rabi point (every qubit driven twice
// and read, the Rabi template's circuit) on the lattice fixture: the build
// (the builder's circuit), the hand-over (its Value form, as the sweep loop
// takes it, made and dropped) and the compile of that form with the gate
// library. Goals: handover_over_build at most 1, and compile_plus_handover_us
// under 1,000. Counters: build_us, handover_us, compile_us (medians),
// handover_over_build, compile_plus_handover_us, statements, and
// compile_allocations and handover_allocations (through operator new).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/tree_config.hpp"
#include "support/chips.hpp"
#include "support/counted_new.hpp"
#include "support/fixture_context.hpp"
#include "support/pinned_here.hpp"

namespace {

using base::Value;
using Clock = std::chrono::steady_clock;
namespace road = korvendal::arch::road;
namespace vz = platform::vuzave;

constexpr int kRounds = 41;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Microseconds that `f` takes.
double timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

const platform::razud::TreeContext& demo_chip() {
  static const platform::razud::TreeContext ctx(
      test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"));
  return ctx;
}

// One point of `module` as the sweep loop runs it: builder, compile, instruments, decoding.
struct Point {
  std::unique_ptr<korvendal::templates::Template> t;
  base::Dict args;
  std::shared_ptr<platform::razud::Backend> backend = road::backend();

  Value run(const platform::razud::TaskSpec& spec) const {
    const auto& ctx = demo_chip();
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{0};
    const base::Dict instruments;
    return backend->acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  }
};

void simulated_point(benchmark::State& state, const char* module, const char* title, const char* signal,
                     const base::Dict& args) {
  road::install();
  base::SuppressStdout quiet;
  const bench_support::PinnedHere pinned;
  const Point point{korvendal::templates::make_template(module), args};
  const platform::razud::TaskSpec small{title, signal, 4096, false}, large{title, signal, 16384, false};
  std::vector<double> t_small, t_large;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = timed([&] { benchmark::DoNotOptimize(point.run(small)); });
      const double b = timed([&] { benchmark::DoNotOptimize(point.run(large)); });
      if (round == 0) continue;  // warm-up
      t_small.push_back(a);
      t_large.push_back(b);
    }
  }
  const double a = median(t_small), b = median(t_large);
  state.counters["us_4096"] = a;
  state.counters["us_16384"] = b;
  state.counters["ratio_16k_4k"] = b / a;
}

base::Dict singleshot_args(int qubits) {
  const Value q = test_support::qubit_tuple(qubits);
  return base::Dict{{"qubits", q}, {"qubits_read", q}, {"bitstring", std::string(qubits, '1')}};
}
base::Dict rabi_args(int qubits) {
  const Value q = test_support::qubit_tuple(qubits);
  return base::Dict{{"qubits", q}, {"qubits_read", q}, {"width", 3e-08}, {"drive_amp", 0.2}};
}

void BM_SimulatedPoint_SingleShot(benchmark::State& state) {
  const int qubits = static_cast<int>(state.range(0));
  simulated_point(state, "singleshot_template", "SingleShot", "iq", singleshot_args(qubits));
}
BENCHMARK(BM_SimulatedPoint_SingleShot)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SimulatedPoint_Rabi(benchmark::State& state) {
  const int qubits = static_cast<int>(state.range(0));
  simulated_point(state, "rabi_in_group", "Rabi", "iq_avg", rabi_args(qubits));
}
BENCHMARK(BM_SimulatedPoint_Rabi)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

// The Rabi template's circuit on every qubit of the lattice, built the way
// its builder builds it.
korvendal::circuits::Circuit lattice_rabi(const base::Context& ctx, const korvendal::circuits::Names& names,
                                          double amp) {
  namespace c = korvendal::circuits;
  c::Circuit circuit = c::init_bias(ctx, names);
  const c::WithClause w{{{"width", Value(3e-08)}, {"amp", Value(amp)}}};
  for (const auto& q : names) {
    circuit.add(c::Instruction::call("R", {Value(0)}, w), q);
    circuit.add(c::Instruction::call("R", {Value(0)}, w), q);
  }
  circuit.add(c::Instruction::name("Barrier"), names);
  circuit.extend(c::readout(ctx, names));
  return circuit;
}

void BM_Lattice72RabiPoint(benchmark::State& state) {
  korvendal::u3::register_with_compiler();
  const bench_support::PinnedHere pinned;
  const Value tree = test_support::lattice72_compile_chip();
  const platform::razud::TreeContext ctx(tree);
  korvendal::circuits::Names names;
  const Value qubits = test_support::qubit_tuple(72);
  for (const Value& q : qubits.items()) names.push_back(q.as_text());
  // The circuit is the template's own.
  const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"width", 3e-08},
                        {"drive_amp", 0.05}};
  const Value from_template = korvendal::templates::make_template("rabi_in_group")->build_circuit(args, ctx);
  if (!(lattice_rabi(ctx, names, 0.05).to_value() == from_template)) {
    state.SkipWithError("the benchmark's circuit differs from the Rabi template's");
    return;
  }
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  vz::TreeConfig config(tree);

  std::vector<double> build, handover, compile;
  double amp = 0.05;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      amp += 1e-4;
      korvendal::circuits::Circuit circuit;
      Value v;
      const double b = timed([&] { circuit = lattice_rabi(ctx, names, amp); });
      const double h = timed([&] {
        Value made = circuit.to_value();
        benchmark::DoNotOptimize(made);
      });
      v = circuit.to_value();
      const double c = timed([&] {
        vz::VUzavEode code = vz::compile(v, config, options);
        benchmark::DoNotOptimize(code);
      });
      if (round == 0) continue;
      build.push_back(b);
      handover.push_back(h);
      compile.push_back(c);
    }
  }
  const korvendal::circuits::Circuit circuit = lattice_rabi(ctx, names, 0.05);
  std::size_t before = bench_support::allocations();
  Value v = circuit.to_value();
  state.counters["handover_allocations"] = static_cast<double>(bench_support::allocations() - before);
  before = bench_support::allocations();
  benchmark::DoNotOptimize(vz::compile(v, config, options));
  state.counters["compile_allocations"] = static_cast<double>(bench_support::allocations() - before);
  state.counters["statements"] = static_cast<double>(circuit.size());
  const double b = median(build), h = median(handover), c = median(compile);
  state.counters["build_us"] = b;
  state.counters["handover_us"] = h;
  state.counters["compile_us"] = c;
  state.counters["handover_over_build"] = h / b;
  state.counters["compile_plus_handover_us"] = c + h;
}
BENCHMARK(BM_Lattice72RabiPoint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap settings of the service's process, where the road runs.
int main(int argc, char** argv) {
  base::keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
