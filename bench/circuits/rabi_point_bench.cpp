// Building the bias set-up, drive and readout of one Rabi sweep point on a
// 72-qubit, 121-coupler chip, as a template's circuit builder does for every
// point: with warm memos (one compile context for the whole sweep) and with
// the memos cleared before every build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/context.hpp"
#include "support/chips.hpp"
#include "support/counted_new.hpp"
#include "support/fixture_context.hpp"

namespace {

using namespace korvendal::circuits;
using base::Value;

Circuit rabi_point(const base::Context& ctx, double amp) {
  Circuit c = init_bias(ctx, {"Q0", "Q1"});
  for (const char* q : {"Q0", "Q1"})
    c.add(Instruction::call("R", {Value(0.0)}, WithClause{{{"amp", Value(amp)}, {"width", Value(3e-08)}}}), q);
  c.add(Instruction::name("Barrier"), names_of(*query_all_qubits(ctx), "rabi", "qubits"));
  c.extend(readout(ctx, {"Q0", "Q1"}));
  return c;
}

test_support::FixtureContext& chip() {
  static test_support::FixtureContext ctx(test_support::lattice72_chip(), /*record_keys=*/false);
  return ctx;
}

void BM_RabiPoint_WarmMemos(benchmark::State& state) {
  auto& ctx = chip();
  double amp = 0.0;
  for (auto _ : state) {
    Circuit c = rabi_point(ctx, amp += 1e-4);
    benchmark::DoNotOptimize(c);
  }
  const auto before = bench_support::allocations();
  const auto statements = rabi_point(ctx, 0.1).size();
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["allocations"] = static_cast<double>(bench_support::allocations() - before);
}
BENCHMARK(BM_RabiPoint_WarmMemos)->Unit(benchmark::kMicrosecond);

void BM_RabiPoint_ColdMemos(benchmark::State& state) {
  auto& ctx = chip();
  double amp = 0.0;
  for (auto _ : state) {
    dovu::queries().cache_clear();
    Circuit c = rabi_point(ctx, amp += 1e-4);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RabiPoint_ColdMemos)->Unit(benchmark::kMicrosecond);

// The same build over the measurement system's own compile context.
void BM_RabiPoint_MeasurementContext(benchmark::State& state) {
  static const platform::razud::TreeContext ctx(test_support::lattice72_chip());
  for (auto _ : state) {
    Circuit c = rabi_point(ctx, 0.1);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RabiPoint_MeasurementContext)->Unit(benchmark::kMicrosecond);

// The same build handed over in the Value form that the measurement system takes.
void BM_RabiPoint_AsValue(benchmark::State& state) {
  auto& ctx = chip();
  for (auto _ : state) {
    Value v = rabi_point(ctx, 0.1).to_value();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RabiPoint_AsValue)->Unit(benchmark::kMicrosecond);

}  // namespace

// The process keeps glibc's default heap settings (the service and the
// measurement system's process keep freed memory, base/heap.hpp): a build
// must not make the allocator give memory back to the kernel and take it
// again every time (on this kind of virtual machine such a round trip more
// than doubled the time of a build), and with the default settings this
// benchmark shows it if one does.
BENCHMARK_MAIN();
