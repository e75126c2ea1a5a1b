// Compiling one sweep point with the gate library: a Rabi and a Ramsey point
// on the demo chip (two of its six qubits, Q0 and Q1, driven and read; the
// six-qubit Rabi point's compile is compile_us of BM_AssemblyCode_* in
// bench/arch/assembly_bench.cpp) and on the 72-qubit lattice fixture (every
// qubit driven and read), and an active-reset point on the lattice ("Reset_qc" on every
// qubit, "iSWAP" groups in the builder's four rounds, one "CZ" layer on all
// 121 couplers and the readout). The circuits are built once; only the
// compilation (gate lookups, pulses, captures, I/Q split per address) is
// timed.
//
// Goal: a 72-qubit Rabi or Ramsey point under 1 ms and the active-reset
// point under 2 ms, that is 1% and 2% of the 102.4 ms that the hardware
// spends on a 1,024-shot point at 100 us per shot. No peer exists on this
// machine. Counters: us_per_circuit, percent_of_point (of those 102.4 ms),
// statements, allocations (per compilation, through operator new: waveform
// nodes and handles reuse pooled memory without it once a compile has run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "base/literal.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/tree_config.hpp"
#include "support/chips.hpp"
#include "support/counted_new.hpp"
#include "support/fixture_context.hpp"

namespace {

using base::Value;
namespace vz = platform::vuzave;

constexpr double kPointSeconds = 1024 * 100e-6;

std::string name(char letter, int i) {
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}

// The lattice fixture with what compiling needs besides what the builders
// read (see support/chips.hpp).
base::Dict& dict_of(Value& v) { return std::get<base::Dict>(v.storage()); }

Value lattice() { return test_support::lattice72_compile_chip(); }

Value demo() {
  return test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
}

Value all_qubits(int n) {
  base::Tuple t;
  for (int i = 0; i < n; ++i) t.emplace_back(name('Q', i));
  return Value(std::move(t));
}

Value template_circuit(const char* module, const Value& tree, const base::Dict& args) {
  platform::razud::TreeContext ctx(tree);
  return korvendal::templates::make_template(module)->build_circuit(args, ctx);
}

void run(benchmark::State& state, const Value& tree, const Value& circuit) {
  korvendal::u3::register_with_compiler();
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  vz::TreeConfig config(tree);
  for (auto _ : state) {
    vz::VUzavEode code = vz::compile(circuit, config, options);
    benchmark::DoNotOptimize(code);
  }
  // Rate counters inverted: elapsed seconds divided by the given amount.
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_circuit"] = benchmark::Counter(n / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["percent_of_point"] =
      benchmark::Counter(n * kPointSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["statements"] = static_cast<double>(circuit.items().size());
  const std::size_t before = bench_support::allocations();
  benchmark::DoNotOptimize(vz::compile(circuit, config, options));
  state.counters["allocations"] = static_cast<double>(bench_support::allocations() - before);
}

base::Dict rabi_args(const Value& qubits) {
  return base::Dict{{"qubits", qubits}, {"width", 3e-08}, {"drive_amp", 0.05}, {"qubits_read", qubits}};
}
base::Dict ramsey_args(const Value& qubits) {
  return base::Dict{{"qubits", qubits}, {"qubits_read", qubits}, {"delta", 2e7}, {"delay", 1e-06}};
}

void BM_Rabi_DemoChip(benchmark::State& state) {
  const Value tree = demo();
  run(state, tree, template_circuit("rabi_in_group", tree, rabi_args(all_qubits(2))));
  state.SetLabel("Q0 and Q1 of 6 qubits");
}
void BM_Ramsey_DemoChip(benchmark::State& state) {
  const Value tree = demo();
  run(state, tree, template_circuit("ramsey_template", tree, ramsey_args(all_qubits(2))));
  state.SetLabel("Q0 and Q1 of 6 qubits");
}
void BM_Rabi_Lattice72(benchmark::State& state) {
  const Value tree = lattice();
  run(state, tree, template_circuit("rabi_in_group", tree, rabi_args(all_qubits(72))));
}
void BM_Ramsey_Lattice72(benchmark::State& state) {
  const Value tree = lattice();
  run(state, tree, template_circuit("ramsey_template", tree, ramsey_args(all_qubits(72))));
}

// "Reset_qc" on every qubit, the iSWAP rounds over one group of 36 disjoint
// pairs (the vertical couplers of the even rows), a CZ on every coupler and
// the readout of every qubit.
void BM_ActiveReset_Lattice72(benchmark::State& state) {
  Value tree = lattice();
  base::Dict& root = dict_of(tree);
  base::Dict& measure = dict_of(root.at(Value("measure")));
  const Value every = all_qubits(72);
  measure.set(Value("reset_meas"), Value(base::List(every.items().begin(), every.items().end())));
  base::List group;
  std::vector<std::vector<std::string>> couplers;
  for (int k = 0; k < 121; ++k) {
    const Value& ends = root.at(Value(name('C', k))).as_dict().at(Value("qubits"));
    couplers.push_back({ends.items()[0].as_text(), ends.items()[1].as_text()});
    if ((k / 11) % 2 == 0 && (k % 11) % 2 == 0) group.push_back(base::tuple({ends.items()[0], ends.items()[1]}));
  }
  measure.set(Value("reset_data"), base::list({Value(group)}));
  platform::razud::TreeContext ctx(tree);
  namespace c = korvendal::circuits;
  std::vector<std::string> names;
  for (int i = 0; i < 72; ++i) names.push_back(name('Q', i));
  c::Circuit circuit = c::init_bias(ctx, names);
  for (const auto& pair : couplers) circuit.add(c::Instruction::name("CZ"), c::Names(pair));
  circuit.add(c::Instruction::name("Barrier"), names);
  circuit.extend(c::readout(ctx, names));
  run(state, tree, circuit.to_value());
}

BENCHMARK(BM_Rabi_DemoChip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ramsey_DemoChip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rabi_Lattice72)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ramsey_Lattice72)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActiveReset_Lattice72)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
