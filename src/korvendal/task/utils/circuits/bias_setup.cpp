// The head of an experiment circuit: set_iso_bias and init_bias.
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/numeric.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;

namespace {

std::string arch_reference() {
  const Value arch = config::get_config_value("arch", config::Cast::Text, std::nullopt, Value(kDefaultArch));
  return arch.is_text() ? arch.as_text() : arch.str();
}

Names stored_names(const base::Context& ctx, const char* key, const char* builder) {
  return names_of(ctx.query(key), builder, std::string("\"") + key + "\"");
}

void add_resets(Circuit& c, const Names& reset, const Names& all) {
  for (const auto& r : reset) c.add(Instruction::name("Reset_qc"), r);
  c.add(b::barrier(all));
}

}  // namespace

Circuit set_iso_bias(const base::Context& ctx, const Names& qubits_del, const Names& couplers_del,
                     const Value& delaycali, const Keywords& kw) {
  const Names all = names_of(*query_all_qubits(ctx), "set_iso_bias", "\"measure.all_qubits\"");
  const Names couplers = stored_names(ctx, "measure.all_couplers", "set_iso_bias");

  Circuit block;
  block.reserve(2 * all.size() + couplers.size() + 1);
  for (const auto& q : all) block.add(b::delay(delaycali, q));
  block.add(b::barrier(all));
  for (const auto& c : couplers) {
    if (contains(couplers_del, c)) continue;
    Value bias = b::override_or(kw, c, [&] { return query_iso_bias(ctx, c); });
    block.add(b::set_bias("coupler.Z", bias, Value(0), coupler_qubits(ctx, c, "set_iso_bias")));
  }
  for (const auto& q : all) {
    if (contains(qubits_del, q)) continue;
    Value bias = b::override_or(kw, q, [&] { return query_iso_bias(ctx, q); });
    block.add(b::set_bias("Z", bias, Value(0), q));
  }
  return block;
}

Circuit init_bias(const base::Context& ctx, const Names& qubits, const Names& couplers, const Value& delaycali,
                  const Keywords& kw) {
  constexpr const char* kName = "init_bias";
  Circuit c;
  c.add(path_directive());
  c.add(arch_directive(arch_reference()));
  c.add(import_directive());
  Circuit iso = set_iso_bias(ctx, qubits, couplers, delaycali);
  // Room for the whole head and for what callers append to it (their gates
  // and the readout, a few statements per qubit), so that the list is not
  // moved while it grows: the isolation block holds about two statements per
  // qubit and one per coupler, the rest of the head and the readout about as
  // many again each.
  c.reserve(3 * iso.size() + 32);
  c.extend(std::move(iso));

  const Names reset = stored_names(ctx, "measure.reset_meas", kName);
  const Value reset_data = ctx.query("measure.reset_data");
  const Names used_qubits = qubits.empty() ? stored_names(ctx, "measure.all_qubits", kName) : qubits;
  const Names all = stored_names(ctx, "measure.all_qubits", kName);
  const Names used_couplers = couplers.empty() ? stored_names(ctx, "measure.all_couplers", kName) : couplers;
  const Value before_run = ctx.query("measure.delaybeforerun");
  const Value edge = ctx.query("measure.edge");

  // The swaps of the reset repetitions: groups of pairs of element names.
  std::vector<std::vector<Names>> groups;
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

  for (const auto& cp : used_couplers) {
    Value bias = b::override_or(kw, cp, [&] { return query_idle_bias(ctx, cp); });
    c.add(b::set_bias("coupler.Z", bias, edge, coupler_qubits(ctx, cp, kName)));
  }
  for (const auto& q : used_qubits) {
    Value bias = b::override_or(kw, q, [&] { return query_idle_bias(ctx, q); });
    c.add(b::set_bias("Z", bias, edge, q));
  }
  if (!all.empty()) {
    const Value wait =
        numeric::sub(numeric::require_number(before_run, kName, "\"measure.delaybeforerun\""),
                     numeric::require_number(delaycali, kName, "delaycali"));
    for (const auto& q : all) c.add(b::delay(wait, q));
  }
  c.add(b::barrier(all));
  add_resets(c, reset, all);
  if (!groups.empty()) {
    for (int repetition = 0; repetition < 4; ++repetition)
      for (const auto& pairs : groups) {
        for (const auto& p : pairs) c.add(Instruction::name("iSWAP"), p);
        c.add(b::barrier(all));
        add_resets(c, reset, all);
      }
  }
  if (all.empty() && used_qubits.empty())
    throw base::IndexError(std::string(kName) +
                           ": no qubit to close the set-up on (\"measure.all_qubits\" is empty and no qubits were given)");
  c.add(b::delay(Value(1e-06), all.empty() ? used_qubits.back() : all.back()));
  c.add(b::barrier(all));
  return c;
}

}  // namespace korvendal::circuits::dovu
