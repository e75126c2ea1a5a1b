/*
 * Checks the kinds of the "measure" subtree's values before any task, refusing the first bad one
 * with a ValueError. check_measure_settings reads all_qubits first because the qubit lists and the
 * swaps are checked against the names it yields. The remaining settings follow in a fixed order,
 * which decides which refusal a tree with several faults gets. jpa_use and space are checked only
 * while jpa_on is the text "ON". Measure looks each setting up by its full key with the "measure."
 * prefix cut off, and an absent key always passes.
 */
#include "korvendal/task/mcp/measure_settings.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace circuits = korvendal::circuits;

// Always throws, so no code after a call runs for a refused value.
[[noreturn]] void refuse(std::string_view tool, std::string_view key, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(platform::razud::setting_refusal(tool, key, range, why, given));
}

// The items of a list of names (a list, tuple or set, as the builders take
// it); nullptr for a value of another kind.
const std::vector<Value>* items_of(const Value& v) {
  // Accepts lists and tuples through items() and sets through their own items; a text is neither,
  // so it is refused as a list of names.
  if (v.is_sequence()) return &v.items();
  if (v.is_set()) return &v.as_set().items();
  return nullptr;
}

// True for an empty list, so an empty list of names passes.
bool all_names(const std::vector<Value>& items) {
  return std::all_of(items.begin(), items.end(), [](const Value& n) { return n.is_text(); });
}

// Builds the chip's names for refusals in list form, e.g. ['Q0', 'Q1'], each quoted by repr_text.
std::string listed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + base::repr_text(names[i]);
  return out + "]";
}

constexpr const char* kNames = "a list of names (texts)";
constexpr const char* kQubitsWhy = "the chip's qubits, which every experiment's set-up and readout read";

// The "measure" settings as the tree holds them, each checked by its full
// key ("measure.edge").
class Measure {
 public:
  // Keeps views of `tool` and the tree, so both must outlive the Measure; check_measure_settings
  // keeps it local for that reason.
  Measure(std::string_view tool, const base::Dict& tree) : tool_(tool), tree_(tree) {}

  // Drops the first kPrefix characters unchecked, so every key passed in must begin with
  // "measure.".
  const Value* find(std::string_view key) const { return tree_.find(Value(std::string(key.substr(kPrefix)))); }

  // A list of names (texts); the names.
  std::vector<std::string> names(std::string_view key, const char* why) const {
    std::vector<std::string> out;
    const Value* v = find(key);
    if (v == nullptr) return out;
    const auto* items = items_of(*v);
    // The null test comes first, so *items is never read for a value of another kind.
    if (items == nullptr || !all_names(*items)) refuse(tool_, key, kNames, why, *v);
    for (const Value& n : *items) out.push_back(n.as_text());
    return out;
  }

  // A list of names of the chip's qubits `chip` (`known`: the same, to
  // look up).
  void qubits(std::string_view key, const char* what, const std::vector<std::string>& chip,
              const std::unordered_set<std::string_view>& known) const {
    const Value* v = find(key);
    if (v == nullptr) return;
    const auto* items = items_of(*v);
    // An empty list passes; a name counts only if it matches one of the chip's names exactly.
    const bool fine = items != nullptr && std::all_of(items->begin(), items->end(), [&](const Value& n) {
      return n.is_text() && known.contains(n.as_text());
    });
    if (!fine)
      refuse(tool_, key, "a list of names of the chip's qubits", std::string(what) + "; the chip's qubits are " +
             listed(chip), *v);
  }

  // The swaps of the active reset: groups of pairs of two different qubits
  // of the chip.
  void swaps(std::string_view key, const std::vector<std::string>& chip,
             const std::unordered_set<std::string_view>& known) const {
    const Value* v = find(key);
    if (v == nullptr) return;
    const auto qubit = [&](const Value& n) { return n.is_text() && known.contains(n.as_text()); };
    const auto pair = [&](const Value& p) {
      // Compares the two names as values, so ["Q0", "Q0"] is refused. Groups and pairs must be
      // sequences, so sets are refused here, unlike in name lists. An empty group, or an empty
      // list of groups, passes.
      return p.is_sequence() && p.items().size() == 2 && qubit(p.items()[0]) && qubit(p.items()[1]) &&
             p.items()[0] != p.items()[1];
    };
    const auto group = [&](const Value& g) {
      return g.is_sequence() && std::all_of(g.items().begin(), g.items().end(), pair);
    };
    if (!v->is_sequence() || !std::all_of(v->items().begin(), v->items().end(), group))
      refuse(tool_, key, "a list of groups, each a list of pairs of two different qubits of the chip",
             "the swaps of the active reset, which every experiment's set-up repeats four times; the chip's qubits "
             "are " + listed(chip),
             *v);
  }

  // A time as the builders take it.
  void time(std::string_view key) const {
    const Value* v = find(key);
    // An absent value passes; measure_time_of alone decides what counts as a time.
    if (v == nullptr || circuits::measure_time_of(*v)) return;
    throw base::ValueError(
        circuits::measure_time_refusal(tool_, key, *v, circuits::kMostMeasureTime, circuits::measure_time_why(key)));
  }

 private:
  // sizeof counts the terminating null, hence the minus one: 8 characters.
  static constexpr std::size_t kPrefix = sizeof("measure.") - 1;
  std::string_view tool_;
  const base::Dict& tree_;
};

}  // namespace

// Applies to a value given directly the same check that check_measure_settings applies to
// measure.all_qubits, without returning the names.
void check_chip_qubits(std::string_view tool, const Value& all_qubits) {
  const auto* items = items_of(all_qubits);
  if (items == nullptr || !all_names(*items)) refuse(tool, "measure.all_qubits", kNames, kQubitsWhy, all_qubits);
}

void check_measure_settings(std::string_view tool, const WaveformMemoryReads& reads) {
  if (!reads.measure || !reads.measure->is_dict()) return;
  const Measure m(tool, reads.measure->as_dict());
  // As the set-up and the readout read them.
  const std::vector<std::string> chip = m.names("measure.all_qubits", kQubitsWhy);
  // Views into the strings of `chip`, which lives until the function returns.
  const std::unordered_set<std::string_view> known(chip.begin(), chip.end());
  m.names("measure.all_couplers", "the chip's couplers, which every experiment's set-up reads");
  m.qubits("measure.reset_meas", "the qubits that every experiment's set-up resets", chip, known);
  m.swaps("measure.reset_data", chip, known);
  m.time("measure.delaybeforerun");
  m.time("measure.edge");
  m.qubits("measure.qubits_other", "the other qubits that every readout measures", chip, known);
  m.time("measure.delaybeforeread");
  const Value* on = m.find("measure.jpa_on");
  // Any other jpa_on, whether absent, another text or no text, skips both checks below.
  if (on != nullptr && on->is_text() && on->as_text() == "ON") {
    m.names("measure.jpa_use", "the amplifiers that pump before every readout while measure.jpa_on is 'ON'");
    m.time("measure.space");
  }
}

}  // namespace korvendal::task::mcp
