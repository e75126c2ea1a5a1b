// Read-time biases: read_bias_q, read_bias_c, read_bias_setbias.
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "base/numeric.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;
namespace wf = platform::waveforms;

namespace {

// The distinct given couplers that the chip lists (all when none are given).
Names couplers_in_use(const base::Context& ctx, const Names& couplers, const char* builder) {
  // Queried on every call, not through the ElementQueries memo.
  const Names all = names_of(ctx.query("measure.all_couplers"), builder, "\"measure.all_couplers\"");
  Names use;
  // No given couplers means all chip couplers. Given couplers absent from the chip are skipped and
  // duplicates dropped, keeping the given order: ["C2","C9","C2"] on a chip with C1 and C2 gives
  // ["C2"].
  for (const auto& c : couplers.empty() ? all : couplers)
    if (contains(all, c) && !contains(use, c)) use.push_back(c);
  return use;
}

}  // namespace

// One "Z" set-bias per qubit at measure.edge, taken from a keyword override for the qubit name or
// else from "gate.Measure.<q>.params.bias"; the value is not checked here.
Circuit read_bias_q(const base::Context& ctx, const Names& qubits, const Keywords& kw) {
  const Value edge = measure_time(ctx.query("measure.edge"), "read_bias_q", "measure.edge");
  Circuit block;
  block.reserve(qubits.size());
  for (const auto& q : qubits) {
    Value bias = b::override_or(kw, q, [&] { return ctx.query("gate.Measure." + q + ".params.bias"); });
    b::add_set_bias(block, "Z", bias, edge, q);
  }
  return block;
}

Circuit read_bias_c(const base::Context& ctx, const Names& couplers, const Value& duration, const Value& space,
                    const Value& buffer, const Value& ring_up_time, const Keywords& kw) {
  constexpr const char* kName = "read_bias_c";
  (void)ring_up_time;  // accepted; the pulse does not depend on it
  const Names use = couplers_in_use(ctx, couplers, kName);
  const Value edge = measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  Circuit block;
  block.reserve(use.size());
  for (const auto& c : use) {
    const Value bias = b::override_or(kw, c, [&] { return query_read_bias(ctx, c); });
    // step is the read bias minus the idle bias, e.g. 0.3 - 0.1 = 0.2. require_number makes a
    // non-number override fail with a TypeError naming the builder and the coupler.
    const Value step = base::numeric::sub(base::numeric::require_number(bias, kName, "the read bias of " + base::repr_text(c)),
                                    query_idle_bias(ctx, c));
    const Value width = base::numeric::add(duration, space);
    // width = duration + space, and shift = (width + buffer) / 2, always a real. For example,
    // duration 2e-6, space 1e-7 and buffer 1e-7 give width 2.1e-6 and shift 1.1e-6.
    const Value shift = base::numeric::truediv(base::numeric::add(width, buffer), Value(2));
    const wf::Wave pulse = (step * wf::square(width, edge)) >> shift;
    block.add(Instruction::of("Pulse", Value("coupler.Z"), pulse.to_value()), coupler_target(ctx, c, kName));
  }
  return block;
}

// Sets each used coupler to its read bias at measure.edge. When a delay is given, each touched
// qubit then waits once, and the couplers are set back to their idle bias.
Circuit read_bias_setbias(const base::Context& ctx, const Names& couplers, const Value& delay, const Keywords& kw) {
  constexpr const char* kName = "read_bias_setbias";
  const Names use = couplers_in_use(ctx, couplers, kName);
  const Value edge = measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  Circuit block;
  Names touched;
  for (const auto& c : use) {
    Value bias = b::override_or(kw, c, [&] { return query_read_bias(ctx, c); });
    Names pair = coupler_qubits(ctx, c, kName);
    // touched collects the distinct qubits of all couplers, so a qubit shared by two couplers gets
    // one delay, not two.
    b::add_distinct(touched, pair);
    b::add_set_bias(block, "coupler.Z", bias, edge, std::move(pair));
  }
  if (!delay.is_none()) {
    for (const auto& q : touched) b::add_delay(block, delay, q);
    for (const auto& c : use) {
      Value idle = query_idle_bias(ctx, c);
      // coupler_target queries "<coupler>.qubits" again.
      b::add_set_bias(block, "coupler.Z", idle, edge, coupler_target(ctx, c, kName));
    }
  }
  return block;
}

}  // namespace korvendal::circuits::dovu
