// The head of an experiment circuit: set_iso_bias and init_bias.
#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "base/numeric.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;

namespace {

// Reads "arch" as text, falling back to kDefaultArch. A result that is not text is rendered with
// str().
std::string arch_reference() {
  const Value arch = config::get_config_value("arch", config::Cast::Text, std::nullopt, Value(kDefaultArch));
  return arch.is_text() ? arch.as_text() : arch.str();
}

// The isolation block of set_iso_bias, appended to `c` after room is made for
// `factor` times its statements and `extra` more.
void add_iso_bias(Circuit& c, const base::Context& ctx, const Names& qubits_del, const Names& couplers_del,
                  const Value& delaycali, const Keywords& kw, std::size_t factor, std::size_t extra) {
  constexpr const char* kName = "set_iso_bias";
  const Shared all_value = query_all_qubits(ctx);
  const NameList all(*all_value, kName, "\"measure.all_qubits\"");
  const Value couplers_value = ctx.query("measure.all_couplers");
  const NameList couplers(couplers_value, kName, "\"measure.all_couplers\"");

  // This reserves `factor` rounds of the block's upper bound (one delay per qubit, one barrier,
  // and up to one bias per coupler and per qubit) plus `extra`. For example, 4 qubits, 3 couplers,
  // factor 3 and extra 32 reserve 3 × 12 + 32 = 68.
  c.reserve(c.size() + factor * (2 * all.size() + couplers.size() + 1) + extra);
  // Every qubit of "measure.all_qubits" gets the delaycali delay, including excluded ones. Only
  // the bias statements skip excluded elements.
  for (const auto& q : all) b::add_delay(c, delaycali, q);
  c.add(b::barrier(all));
  const Value zero(0);
  for (const auto& cp : couplers) {
    if (contains(couplers_del, cp)) continue;
    // query_iso_bias is consulted only when `kw` has no override for the coupler. init_bias passes
    // an empty `kw`, so there it is always queried.
    Value bias = b::override_or(kw, cp, [&] { return query_iso_bias(ctx, cp); });
    b::add_set_bias(c, "coupler.Z", bias, zero, coupler_target(ctx, cp, kName));
  }
  for (const auto& q : all) {
    if (contains(qubits_del, q)) continue;
    Value bias = b::override_or(kw, q, [&] { return query_iso_bias(ctx, q); });
    b::add_set_bias(c, "Z", bias, zero, q);
  }
}

// Adds one Reset_qc for each name of "measure.reset_meas", then a barrier over all qubits. The
// barrier is added even when no name is reset.
void add_resets(Circuit& c, const NameList& reset, const std::shared_ptr<const Names>& all) {
  for (const auto& r : reset) c.add(Instruction::name("Reset_qc"), r);
  c.add(b::barrier(all));
}

}  // namespace

Circuit set_iso_bias(const base::Context& ctx, const Names& qubits_del, const Names& couplers_del,
                     const Value& delaycali, const Keywords& kw) {
  Circuit block;
  // Factor 1 and no extra reserve room for this block alone.
  add_iso_bias(block, ctx, qubits_del, couplers_del, delaycali, kw, 1, 0);
  return block;
}

// The given qubits and couplers are passed to add_iso_bias as the excluded elements, so they skip
// the iso bias and get the idle bias further down. An empty list means that all elements of the
// "measure" configuration are used.
Circuit init_bias(const base::Context& ctx, const Names& qubits, const Names& couplers, const Value& delaycali,
                  const Keywords& kw) {
  constexpr const char* kName = "init_bias";
  Circuit c;
  c.add(path_directive());
  c.add(arch_directive(arch_reference()));
  c.add(import_directive());
  // Room for the whole head and for what callers append to it (their gates
  // and the readout, a few statements per qubit), so that the list is not
  // moved while it grows: the isolation block holds about two statements per
  // qubit and one per coupler, the rest of the head and the readout about as
  // many again each.
  add_iso_bias(c, ctx, qubits, couplers, delaycali, {}, 3, 32);

  // "measure.reset_data" is taken raw here and its shape is checked below.
  const Value reset_value = ctx.query("measure.reset_meas");
  const NameList reset(reset_value, kName, "\"measure.reset_meas\"");
  const Value reset_data = ctx.query("measure.reset_data");
  Value used_qubits_value;
  // With no qubits given, the used qubits are read from "measure.all_qubits", separately from
  // `all`.
  if (qubits.empty()) used_qubits_value = ctx.query("measure.all_qubits");
  const std::optional<NameList> stored_qubits =
      qubits.empty() ? std::optional<NameList>(std::in_place, used_qubits_value, kName, "\"measure.all_qubits\"")
                     : std::nullopt;
  const Value all_value = ctx.query("measure.all_qubits");
  // Every qubit, shared by the barriers of the head.
  const auto all = std::make_shared<const Names>(NameList(all_value, kName, "\"measure.all_qubits\"").to_names());
  Value used_couplers_value;
  if (couplers.empty()) used_couplers_value = ctx.query("measure.all_couplers");
  const std::optional<NameList> stored_couplers =
      couplers.empty()
          ? std::optional<NameList>(std::in_place, used_couplers_value, kName, "\"measure.all_couplers\"")
          : std::nullopt;
  // Both times are validated by measure_time, whose errors name the key.
  const Value before_run = measure_time(ctx.query("measure.delaybeforerun"), kName, "measure.delaybeforerun");
  const Value edge = measure_time(ctx.query("measure.edge"), kName, "measure.edge");

  // The swaps of the reset repetitions: groups of pairs of element names.
  std::vector<std::vector<Names>> groups;
  // reset_data must be a sequence of groups, each a sequence of pairs, and each pair is converted
  // by names_of. An empty sequence leaves `groups` empty and adds no iSWAP.
  if (!reset_data.is_sequence())
    throw base::TypeError(std::string(kName) +
                          ": \"measure.reset_data\" must be a sequence of groups of element pairs, not " +
                          reset_data.type_name() + " " + reset_data.repr());
  for (const auto& g : reset_data.items()) {
    if (!g.is_sequence())
      throw base::TypeError(std::string(kName) + ": a group of \"measure.reset_data\" must be a sequence of pairs, not " +
                            g.repr());
    auto& pairs = groups.emplace_back();
    for (const auto& p : g.items()) pairs.push_back(names_of(p, kName, "a pair of \"measure.reset_data\""));
  }

  // The lambda is generic so that it takes either Names or NameList. Couplers come before qubits,
  // and every idle bias carries the `edge` time.
  auto add_idle = [&](const auto& used_couplers, const auto& used_qubits) {
    for (const auto& cp : used_couplers) {
      Value bias = b::override_or(kw, cp, [&] { return query_idle_bias(ctx, cp); });
      b::add_set_bias(c, "coupler.Z", bias, edge, coupler_target(ctx, cp, kName));
    }
    for (const auto& q : used_qubits) {
      Value bias = b::override_or(kw, q, [&] { return query_idle_bias(ctx, q); });
      b::add_set_bias(c, "Z", bias, edge, q);
    }
  };
  // The four branches choose the stored list or the given list for couplers and qubits
  // independently.
  if (stored_couplers) {
    if (stored_qubits) add_idle(*stored_couplers, *stored_qubits);
    else add_idle(*stored_couplers, qubits);
  } else {
    if (stored_qubits) add_idle(couplers, *stored_qubits);
    else add_idle(couplers, qubits);
  }
  // The wait is delaybeforerun minus delaycali. For example, 2e-6 − 5e-7 = 1.5e-6. delaycali is
  // checked as a number only when there are qubits.
  if (!all->empty()) {
    const Value wait =
        base::numeric::sub(before_run, base::numeric::require_number(delaycali, kName, "delaycali"));
    for (const auto& q : *all) b::add_delay(c, wait, q);
  }
  c.add(b::barrier(all));
  add_resets(c, reset, all);
  // The whole list of groups is played four times. Each group adds an iSWAP for each pair, then a
  // barrier, then the resets, so 2 groups give 8 such rounds.
  if (!groups.empty()) {
    for (int repetition = 0; repetition < 4; ++repetition)
      for (const auto& pairs : groups) {
        for (const auto& p : pairs) c.add(Instruction::name("iSWAP"), p);
        c.add(b::barrier(all));
        add_resets(c, reset, all);
      }
  }
  // The closing delay needs one qubit: the last of all qubits, or else the last used qubit.
  // IndexError is thrown when there is neither.
  const bool no_used_qubits = stored_qubits ? stored_qubits->empty() : qubits.empty();
  if (all->empty() && no_used_qubits)
    throw base::IndexError(std::string(kName) +
                           ": no qubit to close the set-up on (\"measure.all_qubits\" is empty and no qubits were given)");
  // A 1e-6 delay on that one qubit, followed by the final barrier over all qubits.
  b::add_delay(c, Value(1e-06), all->empty() ? (stored_qubits ? stored_qubits->back() : qubits.back()) : all->back());
  c.add(b::barrier(all));
  return c;
}

}  // namespace korvendal::circuits::dovu
