// The readout block and the amplifier pump: readout, amplify, readout_multi.
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/blocks.hpp"
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "base/numeric.hpp"

namespace korvendal::circuits::dovu {

using base::Value;
namespace b = blocks;

namespace {

// Only the exact text "ON" counts. Any other value, such as "on", a number or none, counts as off.
bool is_on(const Value& v) { return v.is_text() && v.as_text() == "ON"; }

}  // namespace

// Emits one barrier over every measured qubit and the pumped amplifiers. If there are amplifiers,
// it then adds a delay of half of measure.space on each of them, followed by one Amplify statement
// per amplifier. An empty jpas falls back to the amplifiers listed in measure.jpa_use.
Circuit amplify(const base::Context& ctx, const Names& jpas, const Keywords& with_args) {
  constexpr const char* kName = "amplify";
  const Value all_value = ctx.query("measure.all_qubits");
  const NameList all(all_value, kName, "\"measure.all_qubits\"");
  const Value space = measure_time(ctx.query("measure.space"), kName, "measure.space");
  const Names jpa_use = jpas.empty() ? names_of(ctx.query("measure.jpa_use"), kName, "\"measure.jpa_use\"") : jpas;

  Circuit block;
  // One barrier, plus a delay and an Amplify for each amplifier.
  block.reserve(1 + 2 * jpa_use.size());
  Names aligned;
  aligned.reserve(all.size() + jpa_use.size());
  // The two lists are simply joined, so a name in both appears twice in the barrier.
  aligned.insert(aligned.end(), all.begin(), all.end());
  aligned.insert(aligned.end(), jpa_use.begin(), jpa_use.end());
  block.add(b::barrier(std::move(aligned)));
  // With no amplifier, the block is just the barrier.
  if (jpa_use.empty()) return block;

  // truediv keeps the halving exact; for example a space of 3 gives delays of 1.5, not 1.
  const Value half = base::numeric::truediv(space, Value(2));
  // Every delay comes before the first Amplify, so each amplifier waits the same half space before
  // its pump.
  for (const auto& j : jpa_use) b::add_delay(block, half, j);
  for (const auto& j : jpa_use) {
    // An amplifier whose "<name>.setting.OUTPUT" is not "ON" still gets an Amplify, at amp 0. One
    // that is on uses its with clause from with_args if one is given, and otherwise a bare
    // Amplify.
    if (!is_on(ctx.query(j + ".setting.OUTPUT"))) {
      block.add(Instruction::call("Amplify", {}, WithClause{{{"amp", Value(0)}}}), j);
    } else if (const auto* clause = with_args.find(j)) {
      block.add(Instruction::call("Amplify", {}, WithClause::from_value(*clause, "amplify: the with clause of '" + j + "'")),
                j);
    } else {
      block.add(Instruction::name("Amplify"), j);
    }
  }
  return block;
}

// The qubits to wait on are the read qubits followed by measure.qubits_other, with repeats
// removed. Each waits delaybeforeread. They are then aligned either by the pump block or by a
// barrier of their own, and measured.
Circuit readout(const base::Context& ctx, const Names& qubits, const ReadoutOptions& options,
                const Keywords& with_args) {
  constexpr const char* kName = "readout";
  const Value others_value = ctx.query("measure.qubits_other");
  const NameList others(others_value, kName, "\"measure.qubits_other\"");
  const Value jpa_on = ctx.query("measure.jpa_on");
  Names used = b::distinct(qubits);
  b::add_distinct(used, others);
  const Value before_read = measure_time(ctx.query("measure.delaybeforeread"), kName, "measure.delaybeforeread");

  Circuit block;
  block.reserve(2 * used.size() + qubits.size() + 2);
  for (const auto& u : used) b::add_delay(block, before_read, u);
  // With the pump on, amplify's own barrier, over measure.all_qubits and the amplifiers, replaces
  // the barrier over used. readout's with_args are not passed on to amplify.
  if (is_on(jpa_on)) block.extend(amplify(ctx, options.jpalst));
  else block.add(b::barrier(used));
  // Read qubits keep their repeats and order here; only the delays use the de-duplicated list.
  b::add_measures(block, qubits, options.index, with_args, kName);
  b::add_unread_measures(block, used, qubits);
  return block;
}

// Pumps the listed amplifiers, measures, then moves each distinct qubit back by window = duration
// + space + buffer/2. For example 2, 0.5 and 1 give a delay of -3. It then appends the read-bias
// statements that the context builds for the couplers of those qubits over that window.
Circuit readout_multi(const base::Context& ctx, const Names& qubits, const ReadoutMultiOptions& options,
                      const Keywords& with_args) {
  constexpr const char* kName = "readout_multi";
  const Names used = b::distinct(qubits);

  Circuit block;
  // These Amplify statements get no delay or barrier of their own.
  for (const auto& j : options.jpas) block.add(Instruction::name("Amplify"), j);
  b::add_measures(block, qubits, options.index, with_args, kName);

  const Value duration = measure_time(ctx.query("measure.duration"), kName, "measure.duration");
  const Value space = measure_time(ctx.query("measure.space"), kName, "measure.space");
  const Value buffer = measure_time(ctx.query("measure.buffer"), kName, "measure.buffer");
  const Value window = base::numeric::add(base::numeric::add(duration, space), base::numeric::truediv(buffer, Value(2)));
  const Value back = base::numeric::neg(window);
  for (const auto& u : used) b::add_delay(block, back, u);

  Names couplers;
  // Couplers are gathered from each qubit's "<qubit>.couplers" in qubit order; a coupler shared by
  // two qubits is kept once.
  for (const auto& u : used)
    b::add_distinct(couplers, names_of(ctx.query(u + ".couplers"), kName, "\"" + u + ".couplers\""));

  // The context must also implement ReadBiasProvider. Otherwise AttributeError is thrown after all
  // the queries, and the block built so far is dropped.
  const auto* provider = dynamic_cast<const ReadBiasProvider*>(&ctx);
  if (provider == nullptr)
    throw base::AttributeError(std::string(kName) + ": the compile context offers no read_bias operation");
  for (auto& s : provider->read_bias(couplers, window, with_args)) block.add(std::move(s));
  return block;
}

}  // namespace korvendal::circuits::dovu
