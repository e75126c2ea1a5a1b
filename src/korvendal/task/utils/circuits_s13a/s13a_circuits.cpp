/*
 * Builds the s13a set-up and readout circuits over a compile context given as a pointer, which
 * need() turns into an AttributeError when it is null. circuit_init_bias opens with the
 * architecture directives and places idle and isolation biases between two calibration delays.
 * read_bias_c turns each coupler's read bias into a square pulse. readout measures the qubits,
 * steps the qubits back by the read window, adds read_bias_c's pulses, steps forward again and
 * aligns everything with a barrier. The query wrappers all share one memo object of their own.
 */
#include "korvendal/task/utils/circuits_s13a/s13a_circuits.hpp"

#include <array>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "base/numeric.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::circuits_s13a {

using base::Value;
using circuits::Instruction;
namespace b = circuits::blocks;
namespace wf = platform::waveforms;

namespace {

// The context a builder was given; AttributeError naming the builder without one.
const base::Context& need(const base::Context* ctx, const char* builder) {
  if (ctx == nullptr) throw base::AttributeError(std::string(builder) + ": no compile context given (ctx is None)");
  return *ctx;
}

// The key is quoted in error labels, for example "\"measure.all_qubits\"".
Names stored_names(const base::Context& ctx, const char* key, const char* builder) {
  return circuits::names_of(ctx.query(key), builder, std::string("\"") + key + "\"");
}

// Every set-up and readout circuit starts with the s13a arch directive and then the import
// directive.
void add_head(Circuit& c) {
  c.add(circuits::arch_directive(std::string(circuits::kS13aArch)));
  c.add(circuits::import_directive());
}

}  // namespace

// A function-local static, built at first use and shared by every query wrapper in this package.
circuits::ElementQueries& queries() {
  static circuits::ElementQueries q;
  return q;
}

Shared query_all_qubits(const base::Context& ctx) { return queries().query_all_qubits(ctx); }
Shared query_all_couplers(const base::Context& ctx) { return queries().query_all_couplers(ctx); }
Frozen get_layout(const base::Context& ctx) { return queries().get_layout(ctx); }
Frozen query_neighbours(const base::Context& ctx, const std::string& qubit, const Value& distance, const Value& type,
                        const Value& inrange) {
  return queries().query_neighbours(ctx, qubit, distance, type, inrange);
}

Value get_idle_bias(const std::string& qubit_or_coupler, const base::Context* ctx) {
  return query_idle_bias(need(ctx, "get_idle_bias"), qubit_or_coupler);
}
Value get_iso_bias(const std::string& qubit_or_coupler, const base::Context* ctx) {
  // The pointer goes to query_iso_bias unchecked, so a null context is handled there and not by
  // need.
  return query_iso_bias(ctx, qubit_or_coupler);
}
Value get_read_bias(const std::string& coupler, const base::Context* ctx) {
  return query_read_bias(need(ctx, "get_read_bias"), coupler);
}

Circuit circuit_init_bias(const InitBiasArgs& args) {
  constexpr const char* kName = "circuit_init_bias";
  const auto& ctx = need(args.ctx, kName);
  const Names all_qubits = stored_names(ctx, "measure.all_qubits", kName);
  const Names all_couplers = stored_names(ctx, "measure.all_couplers", kName);
  const Value before_run = circuits::measure_time(ctx.query("measure.delaybeforerun"), kName, "measure.delaybeforerun");
  const Value edge = circuits::measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  // An empty list of working qubits or couplers makes all of them working, so every element then
  // gets its idle bias.
  const Names& qubits0 = args.qubits.empty() ? all_qubits : args.qubits;
  const Names& couplers0 = args.couplers.empty() ? all_couplers : args.couplers;
  // Every element in first-seen order: all qubits, all couplers, then any listed working names
  // that the chip lists lack.
  Names every = b::distinct(all_qubits);
  for (const auto* names : {&all_couplers, &args.qubits, &args.couplers}) b::add_distinct(every, *names);
  auto working = [&](const std::string& e) { return circuits::contains(qubits0, e) || circuits::contains(couplers0, e); };

  Circuit c;
  c.reserve(3 + 2 * all_qubits.size() + every.size());
  add_head(c);
  // Before the biases each qubit waits delaybeforerun + delaycali, and after them it waits
  // -delaycali. For example 2e-6 and -1e-6 give 1e-6 and then +1e-6, so the total is still
  // delaybeforerun and delaycali only moves where the bias statements fall.
  if (!all_qubits.empty()) {
    const Value first =
        base::numeric::add(before_run, base::numeric::require_number(args.delaycali, kName, "delaycali"));
    for (const auto& q : all_qubits) b::add_delay(c, first, q);
  }
  for (const auto& e : every) {
    // The bias is worked out before the name test below, so an amplifier's bias is still queried,
    // and that query can throw, even though it gets no statement.
    const Value bias = b::override_or(args.kw, e, [&] {
      return working(e) ? get_idle_bias(e, &ctx) : get_iso_bias(e, &ctx);
    });
    // The name decides the kind: any 'C' makes a coupler, even in a name that also holds "JPA".
    // Otherwise a name without "JPA" is a qubit on "Z".
    if (e.find('C') != std::string::npos)
      b::add_set_bias(c, "coupler.Z", bias, edge, circuits::coupler_target(ctx, e, kName));
    else if (e.find("JPA") == std::string::npos)
      b::add_set_bias(c, "Z", bias, edge, e);
  }
  if (!all_qubits.empty()) {
    const Value second = base::numeric::neg(args.delaycali);
    for (const auto& q : all_qubits) b::add_delay(c, second, q);
  }
  // The closing barrier covers qubits only, not couplers.
  c.add(b::barrier(all_qubits));
  return c;
}

// The qubits of both the used couplers and all couplers are collected, de-duplicated, for the
// opening barrier and the return value. Each used coupler then gets a pulse of height read bias
// minus idle bias.
std::pair<Circuit, Names> read_bias_c(const ReadBiasArgs& args) {
  constexpr const char* kName = "read_bias_c";
  const auto& ctx = need(args.ctx, kName);
  const Names all_couplers = stored_names(ctx, "measure.all_couplers", kName);
  const Names& couplers_use = args.couplers.empty() ? all_couplers : args.couplers;
  const Value edge = circuits::measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  Names qubits_use;
  for (const auto* list : {&couplers_use, &all_couplers})
    for (const auto& c : *list) b::add_distinct(qubits_use, circuits::coupler_qubits(ctx, c, kName));

  Circuit block;
  if (!qubits_use.empty()) block.add(b::barrier(qubits_use));
  if (!couplers_use.empty()) {
    // For example duration 2e-6, space 0.5e-6, ring_up_time 0.1e-6 and buffer 0.4e-6 give a width
    // of 2.5e-6 and a shift of (2.5e-6 + 0.2e-6 + 0.4e-6) / 2 = 1.55e-6.
    const Value width = base::numeric::add(args.duration, args.space);
    const Value shift = base::numeric::truediv(
        base::numeric::add(base::numeric::add(width, base::numeric::mul(args.ring_up_time, Value(2))), args.buffer), Value(2));
    for (const auto& c : couplers_use) {
      // kw overrides only the read bias; the idle bias subtracted from it is always queried. A
      // non-number read bias raises an error naming the coupler.
      const Value bias = b::override_or(args.kw, c, [&] { return get_read_bias(c, &ctx); });
      const Value step =
          base::numeric::sub(base::numeric::require_number(bias, kName, "the read bias of " + base::repr_text(c)),
                       get_idle_bias(c, &ctx));
      const wf::Wave pulse = (step * wf::square(width, edge)) >> shift;
      block.add(Instruction::of("Pulse", Value("coupler.Z"), pulse.to_value()),
                circuits::coupler_target(ctx, c, kName));
    }
  }
  // The qubit list comes back even when no coupler is used, since it also holds all couplers'
  // qubits.
  return {std::move(block), std::move(qubits_use)};
}

Circuit readout(const Names& qubits, const ReadoutArgs& args) {
  constexpr const char* kName = "readout";
  static constexpr std::array<const char*, 5> kOwn = {"duration", "space", "buffer", "ring_up_time", "ctx"};
  // These keywords are refused before the context is checked, so a clash raises TypeError even
  // when ctx is null.
  for (const char* own : kOwn)
    if (args.with_args.contains(own))
      throw base::TypeError(std::string(kName) + ": the keyword '" + own +
                            "' is given to read_bias_c by readout itself and cannot be passed again");
  const auto& ctx = need(args.ctx, kName);

  const Names others = stored_names(ctx, "measure.qubits_other", kName);
  const Value jpa_on = ctx.query("measure.jpa_on");
  Names used = b::distinct(qubits);
  b::add_distinct(used, others);
  const Value before_read =
      circuits::measure_time(ctx.query("measure.delaybeforeread"), kName, "measure.delaybeforeread");

  Circuit c;
  add_head(c);
  for (const auto& u : used) b::add_delay(c, before_read, u);
  // Unlike the default readout, the barrier over used follows the pump block too, so with the pump
  // on there are two barriers.
  if (jpa_on.is_text() && jpa_on.as_text() == "ON") c.extend(circuits::dovu::amplify(ctx, args.jpalst));
  c.add(b::barrier(used));
  b::add_measures(c, qubits, args.index, args.with_args, kName);
  b::add_unread_measures(c, used, qubits);

  auto number = [&](const char* key) { return circuits::measure_time(ctx.query(key), kName, key); };
  const Value duration = number("measure.duration");
  const Value rsing_edge_time = number("measure.rsing_edge_time");
  const Value ring_up_time = number("measure.ring_up_time");
  const Value space = number("measure.space");
  const Value buffer = number("measure.buffer");
  // For example duration 2, space 0.5, buffer 0.4, rsing_edge_time 0.05 and ring_up_time 0.1 give
  // a window of 3.05; each used qubit first steps back by -3.05.
  const Value window =
      base::numeric::add(base::numeric::add(base::numeric::add(base::numeric::add(duration, space), buffer), rsing_edge_time), ring_up_time);
  const Value back = base::numeric::neg(window);
  for (const auto& u : used) b::add_delay(c, back, u);

  ReadBiasArgs pulses{.duration = duration, .space = space, .buffer = buffer, .ring_up_time = ring_up_time, .ctx = &ctx};
  // Any other key, the read qubits' with clauses included, lands in kw, where read_bias_c looks up
  // coupler names only.
  for (const auto& [key, value] : args.with_args) {
    if (key == "couplers") pulses.couplers = circuits::names_of(value, kName, "the keyword 'couplers'");
    else if (key == "move_read") pulses.move_read = value;
    else pulses.kw.set(key, value);
  }
  auto [block, coupler_qubits] = read_bias_c(pulses);
  c.extend(std::move(block));

  Names aligned = used;
  b::add_distinct(aligned, coupler_qubits);
  // This forward delay cancels the earlier step back for the used qubits, so the read pulses are
  // placed relative to the measurements.
  for (const auto& u : used) b::add_delay(c, window, u);
  // The final barrier also covers the couplers' qubits, so the pulse qubits are aligned with the
  // read qubits.
  c.add(b::barrier(aligned));
  return c;
}

}  // namespace korvendal::circuits_s13a
