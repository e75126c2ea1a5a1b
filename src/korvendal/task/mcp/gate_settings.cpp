/*
 * Finds the gates that the "measure" settings' set-up plays and checks their settings against the
 * gate library's rules. "Reset_qc" is played on each text qubit of reset_meas, and "iSWAP" on each
 * two-text pair inside the groups of reset_data. read_gate_settings queries each distinct gate's
 * entry in one batch and stores the answers in reads.gates. check_gate_settings looks entries up
 * only there, so a gate left unread is skipped. Both walk the same set_up_gates list, so an item
 * it drops is neither read nor checked.
 */
#include "korvendal/task/mcp/gate_settings.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

// A gate that the set-up plays on `qubits`, and why.
struct Played {
  const char* gate;
  std::vector<std::string> qubits;
  // Appended to a refusal's reason, after the gate and its target.
  const char* because;
};

// Silently drops malformed items: non-text qubits, groups that are no sequence, and pairs not of
// exactly two texts. A qubit or pair listed twice yields two items.
std::vector<Played> set_up_gates(const base::Dict& measure) {
  std::vector<Played> out;
  if (const Value* reset = measure.find_text("reset_meas"); reset && reset->is_sequence())
    for (const Value& q : reset->items())
      if (q.is_text()) out.push_back({"Reset_qc", {q.as_text()}, "a qubit of measure.reset_meas"});
  if (const Value* data = measure.find_text("reset_data"); data && data->is_sequence())
    for (const Value& group : data->items()) {
      if (!group.is_sequence()) continue;
      for (const Value& p : group.items())
        if (p.is_sequence() && p.items().size() == 2 && p.items()[0].is_text() && p.items()[1].is_text())
          out.push_back({"iSWAP", {p.items()[0].as_text(), p.items()[1].as_text()}, "a pair of measure.reset_data"});
    }
  return out;
}

// Takes the first entry named `gate`; nullptr when none was read or that entry is no mapping, so
// the caller may call as_dict on a non-null result.
const Value* entry_of(const WaveformMemoryReads& reads, std::string_view gate) {
  for (const auto& [name, entry] : reads.gates)
    if (name == gate) return entry.is_dict() ? &entry : nullptr;
  return nullptr;
}

// For example, {"Q0","Q1"} gives "Q0_Q1", and reversed gives "Q1_Q0"; a single qubit gives itself
// either way.
std::string joined(const std::vector<std::string>& qubits, bool reversed) {
  std::string out;
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i) out += '_';
    out += qubits[reversed ? qubits.size() - 1 - i : i];
  }
  return out;
}

std::string target_repr(const std::vector<std::string>& qubits) {
  base::Tuple t(qubits.begin(), qubits.end());
  return base::repr(Value(std::move(t)));
}

}  // namespace

void read_gate_settings(WaveformMemoryReads& reads) {
  if (!reads.measure || !reads.measure->is_dict()) return;
  std::vector<std::string> gates;
  for (const Played& p : set_up_gates(reads.measure->as_dict()))
    if (std::find(gates.begin(), gates.end(), p.gate) == gates.end()) gates.emplace_back(p.gate);
  if (gates.empty()) return;
  std::vector<base::List> key_args;
  key_args.reserve(gates.size());
  for (const auto& g : gates) key_args.push_back(base::List{Value("gate." + g)});
  const base::Dict no_kwargs;
  std::vector<platform::razud::Transport::Request> requests;
  for (const auto& args : key_args) requests.push_back({"query", args, no_kwargs});
  auto outcomes = platform::razud::Connection(platform::razud::app::s).read_together(requests);
  // A reply whose count differs from the requests stores nothing; the check then finds no entries
  // and refuses nothing.
  if (outcomes.size() != requests.size()) return;
  for (std::size_t i = 0; i < gates.size(); ++i)
    if (outcomes[i].ok) reads.gates.emplace_back(std::move(gates[i]), std::move(outcomes[i].result));
}

void check_gate_settings(std::string_view tool, const WaveformMemoryReads& reads) {
  if (!reads.measure || !reads.measure->is_dict()) return;
  for (const Played& p : set_up_gates(reads.measure->as_dict())) {
    const Value* gate = entry_of(reads, p.gate);
    if (gate == nullptr) continue;
    const base::Dict& entries = gate->as_dict();
    // The entry the compiler finds (the order given first).
    std::string name = joined(p.qubits, false);
    const Value* entry = entries.find_text(name);
    const Value* flag = entries.find_text("__order_senstive__");
    // Tries the reversed name only for a pair whose given order is absent, while the flag is
    // present, not None and falsy; a missing or truthy flag keeps the given order alone.
    if (entry == nullptr && p.qubits.size() > 1 && flag != nullptr && !flag->is_none() && !flag->truthy()) {
      name = joined(p.qubits, true);
      entry = entries.find_text(name);
    }
    if (entry == nullptr || !entry->is_dict()) continue;
    // (Its settings: the set that the compiler plays.)
    const auto played = arch::family::played_set(entry->as_dict());
    const Value* params = played.params;
    if (params == nullptr || !params->is_dict()) continue;
    // The key that refusals name, e.g. "gate.iSWAP.Q0_Q1.params." when played.under is "params" as
    // in the header's example.
    const std::string prefix = "gate." + std::string(p.gate) + "." + name + "." + played.under + ".";
    const std::string because = "every experiment's set-up plays " + base::repr_text(p.gate) + " on " +
                                target_repr(p.qubits) + ", " + p.because;
    // Walks the library's row for the gate, so a setting that the entry holds outside the row goes
    // unchecked, and a row key that the entry lacks is skipped.
    for (const u3::Setting& s : u3::settings_of(p.gate)->settings) {
      std::string_view key = s.key;
      const Value* v = params->as_dict().find_text(key);
      // Tries the alias only when the key itself is absent; the refusal then names the alias that
      // the entry uses.
      if (v == nullptr && !s.alias.empty() && (v = params->as_dict().find_text(s.alias))) key = s.alias;
      if (v == nullptr) continue;
      // The first broken rule throws, so a call reports one bad setting at most.
      if (const auto broken = u3::broken_rule(s.kind, *v))
        throw base::ValueError(platform::razud::setting_refusal(tool, prefix + std::string(key), broken->range,
                                                                std::string(broken->why) + "; " + because, *v));
    }
  }
}

}  // namespace korvendal::task::mcp
