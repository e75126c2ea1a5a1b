/*
 * Gathers the flux-bias settings of the chip's elements, either by reading them from the server or
 * by taking them from a settings tree, and checks them for an experiment. read_bias_settings and
 * settings_from_tree both take the names in the "measure" lists all_qubits and all_couplers and
 * fill reads.measure and reads.biases. Both also record those names per server key in a
 * mutex-guarded memo. bias_elements_guess returns that memo, so a later call can request the same
 * biases beside its first reads. check_bias_settings then walks reads.biases and throws the first
 * refusal it meets.
 */
#include "korvendal/task/mcp/bias_settings.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/bias_settings.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/stored.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace circuits = korvendal::circuits;

// The names of the list `key` of the "measure" settings, appended to `out`
// once each; nothing for a value that is no list of names.
void add_names(const base::Dict& measure, const char* key, std::vector<std::string>& out,
               std::unordered_set<std::string>& seen) {
  // A missing key or a non-list value adds nothing; non-text items are skipped. Because `seen` is
  // shared across the all_qubits and all_couplers calls, a name in both lists is kept once, at its
  // first place.
  const Value* v = measure.find(Value(key));
  if (v == nullptr || !v->is_sequence()) return;
  for (const Value& n : v->items())
    if (n.is_text() && seen.insert(n.as_text()).second) out.push_back(n.as_text());
}

// The elements the last read found, per server: a chip's lists seldom
// change, so the next call reads their biases beside its first reads.
std::mutex& bias_memo_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, std::vector<std::string>>& bias_memo() {
  static std::unordered_map<std::string, std::vector<std::string>> memo;
  return memo;
}

// The value under `key` in `tree`, where a read of it would find one.
enum class Held { value, absent, as_text };
// Each part but the last must lead to a dict, else the key is absent. A value held encoded as text
// anywhere on the way, the last part included, gives as_text, so the caller must read it from the
// server instead.
Held held_at(const base::Dict& tree, std::string_view key, const Value*& found) {
  const auto parts = base::dotted::split(key);
  const base::Dict* d = &tree;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Value* v = d->find_text(parts[i]);
    if (v == nullptr) return Held::absent;
    if (platform::razud::wire::encoded_of(*v) != nullptr) return Held::as_text;
    if (i + 1 == parts.size()) {
      found = v;
      return Held::value;
    }
    if (!v->is_dict()) return Held::absent;
    d = &v->as_dict();
  }
  return Held::absent;
}

// Returns a copy taken under the lock, so callers never touch the shared map; an unknown server
// gives an empty list.
std::vector<std::string> last_bias_elements(const std::string& server) {
  const std::lock_guard lock(bias_memo_mutex());
  const auto& memo = bias_memo();
  const auto it = memo.find(server);
  return it == memo.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

std::vector<std::string> bias_elements_guess() {
  return last_bias_elements(platform::razud::Connection(platform::razud::app::s).server_key());
}

void read_bias_settings(WaveformMemoryReads& reads, std::vector<std::string> guessed,
                        std::vector<platform::razud::Transport::Outcome> guessed_outcomes) {
  // Without a "measure" dict the memo is left as it was and no biases are read.
  if (!reads.measure || !reads.measure->is_dict()) return;
  std::vector<std::string> elements;
  std::unordered_set<std::string> seen;
  add_names(reads.measure->as_dict(), "all_qubits", elements, seen);
  add_names(reads.measure->as_dict(), "all_couplers", elements, seen);
  const platform::razud::Connection server(platform::razud::app::s);
  {
    const std::lock_guard lock(bias_memo_mutex());
    // The memo is replaced before the empty check, so a chip with no listed elements is remembered
    // as empty and the next guess reads nothing extra.
    bias_memo()[server.server_key()] = elements;
  }
  if (elements.empty()) return;
  // What was read ahead for the elements listed now; the others are read
  // in a round trip of their own.
  std::unordered_map<std::string, platform::razud::Transport::Outcome*> ahead;
  // Read-ahead outcomes are used only when they pair one to one with the guessed names; otherwise
  // every element is read here.
  if (guessed_outcomes.size() == guessed.size())
    for (std::size_t i = 0; i < guessed.size(); ++i) ahead.emplace(guessed[i], &guessed_outcomes[i]);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (!ahead.contains(elements[i])) missing.push_back(i);
  std::vector<platform::razud::Transport::Outcome> later;
  if (!missing.empty()) {
    std::vector<base::List> key_args;
    key_args.reserve(missing.size());
    for (const std::size_t i : missing) key_args.push_back(base::List{Value(elements[i] + ".biaslst")});
    const base::Dict no_kwargs;
    std::vector<platform::razud::Transport::Request> requests;
    requests.reserve(key_args.size());
    for (const auto& args : key_args) requests.push_back({"query", args, no_kwargs});
    later = server.read_together(requests);
    // A reply with the wrong count leaves reads.biases untouched rather than pairing answers with
    // the wrong elements.
    if (later.size() != requests.size()) return;
  }
  std::size_t next_later = 0;
  // `missing` is ascending, so one cursor merges both sources in list order. For elements A, B, C
  // with only B read ahead, missing is {0, 2}: A takes later[0], B its outcome from ahead, C
  // later[1]. Failed outcomes add no bias. The element names are moved out here, so `elements` is
  // not used afterwards.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    platform::razud::Transport::Outcome* outcome = nullptr;
    if (next_later < missing.size() && missing[next_later] == i) {
      outcome = &later[next_later++];
    } else {
      outcome = ahead.at(elements[i]);
    }
    if (outcome->ok) reads.biases.emplace_back(std::move(elements[i]), std::move(outcome->result));
  }
}

bool settings_from_tree(WaveformMemoryReads& reads, const std::shared_ptr<const base::Value>& tree,
                        const std::string& tree_id) {
  // (A tree kept is never changed: what it held is taken again while it is
  // the one kept.)
  struct Taken {
    std::weak_ptr<const Value> tree;
    std::optional<Value> measure;
    std::vector<std::pair<std::string, Value>> biases;
  };
  static std::mutex mu;
  static Taken last;
  {
    const std::lock_guard lock(mu);
    // A tree is matched by identity while it is still alive; an expired one locks to null and is
    // taken again.
    if (last.tree.lock() == tree) {
      reads.measure = last.measure;
      reads.biases = last.biases;
      reads.settings_tree = tree_id;
      return true;
    }
  }
  if (!tree->is_dict()) return false;
  const Value* measure = nullptr;
  const Held m = held_at(tree->as_dict(), "measure", measure);
  // Returning false before anything is assigned leaves `reads` as it was, so the caller can fall
  // back to reading the server.
  if (m == Held::as_text) return false;
  Taken taken{tree, std::nullopt, {}};
  if (m == Held::value && measure->is_dict()) {
    std::vector<std::string> elements;
    std::unordered_set<std::string> seen;
    add_names(measure->as_dict(), "all_qubits", elements, seen);
    add_names(measure->as_dict(), "all_couplers", elements, seen);
    for (const auto& e : elements) {
      const Value* biaslst = nullptr;
      const Held b = held_at(tree->as_dict(), e + ".biaslst", biaslst);
      if (b == Held::as_text) return false;
      if (b == Held::value) taken.biases.emplace_back(e, *biaslst);
    }
    const platform::razud::Connection server(platform::razud::app::s);
    const std::lock_guard lock(bias_memo_mutex());
    // The memo is updated only when "measure" is a dict and no bias was held as text.
    bias_memo()[server.server_key()] = std::move(elements);
  }
  if (m == Held::value) taken.measure = *measure;
  reads.measure = taken.measure;
  reads.biases = taken.biases;
  reads.settings_tree = tree_id;
  const std::lock_guard lock(mu);
  last = std::move(taken);
  return true;
}

// Non-dict biaslst values are skipped. For each element, idle_bias is checked before iso_bias, and
// an absent key passes.
void check_bias_settings(std::string_view tool, const WaveformMemoryReads& reads) {
  for (const auto& [element, biaslst] : reads.biases) {
    if (!biaslst.is_dict()) continue;
    static constexpr std::pair<const char*, circuits::Bias> kRead[] = {{"idle_bias", circuits::Bias::Idle},
                                                                       {"iso_bias", circuits::Bias::Iso}};
    for (const auto& [key, bias] : kRead) {
      const Value* v = biaslst.as_dict().find(Value(key));
      if (v == nullptr) continue;
      if (auto refusal = circuits::bias_refusal(*v, tool, element, bias)) throw base::ValueError(std::move(*refusal));
    }
  }
}

}  // namespace korvendal::task::mcp
