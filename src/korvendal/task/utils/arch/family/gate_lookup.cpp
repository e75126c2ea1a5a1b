// The gate lookup of both flavours and the gate configuration built on it.
//
// getGate(name, qubits):
//   Reduced: "Barrier", "setBias", "Delay" and "Pulse" answer
//            {"qubits": the one name or a list, "params": {}} at once.
//   The order flag "gate.<name>.__order_senstive__" is read (Full: always;
//   Reduced: for 2 to 5 qubits, else it counts as false); none, and a
//   KeyError of the read, count as true. One qubit or a true flag: the entry
//   under the order given ("gate.<name>.<q0>_<q1>..."); a KeyError of that
//   read (the server holds no such key) is NotCalibratedError, any other
//   error reaches the caller. Otherwise every ordering of the qubits'
//   positions in lexicographic order, the order given first; a KeyError
//   moves on to the next ordering, other errors reach the caller. The first
//   answer that is a mapping is the entry; none found: NotCalibratedError.
#include <algorithm>
#include <array>
#include <numeric>

#include "base/text.hpp"
#include "korvendal/task/utils/arch/family/mixin.hpp"
#include "korvendal/task/utils/arch/family/mixin_detail.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"

namespace korvendal::arch::family {

using base::Value;
using namespace detail;
namespace vz = platform::vuzave;

namespace {

constexpr std::array<std::string_view, 4> kBookkeeping{"Barrier", "setBias", "Delay", "Pulse"};

bool bookkeeping(std::string_view name) {
  return std::find(kBookkeeping.begin(), kBookkeeping.end(), name) != kBookkeeping.end();
}

void entry_key(std::string& key, std::string_view prefix, std::span<const std::string> qubits,
               std::span<const std::size_t> order) {
  key.assign(prefix);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) key += '_';
    key += qubits[order[i]];
  }
}

Value qubits_tuple(std::span<const std::string> qubits, std::span<const std::size_t> order) {
  base::Tuple t;
  t.reserve(order.size());
  for (std::size_t i : order) t.emplace_back(qubits[i]);
  return Value(std::move(t));
}

std::shared_ptr<const vz::GateConfig> default_record(std::string_view name, Value qubits) {
  // Made in its place: the type and the parameters are the record's own
  // defaults ("default", an empty mapping).
  auto made = std::make_shared<vz::GateConfig>();
  made->name.assign(name);
  made->qubits = std::move(qubits);
  return made;
}

}  // namespace

// A gate entry found: borrowed from the adapter's tree, or held in `owned`
// (an answer the adapter does not hold, a bookkeeping answer). Never moved.
struct CompileConfigMixin::FoundGate {
  const Value* entry = nullptr;
  Value owned;
  Value qubits;
};

bool CompileConfigMixin::find_gate(std::string_view name, std::span<const std::string> qubits, FoundGate& out) {
  const std::size_t n = qubits.size();
  const bool full = module_->flavour == Flavour::Full;
  if (!full && bookkeeping(name)) {
    Value q;
    if (n == 1) {
      q = Value(qubits[0]);
    } else {
      base::List l(qubits.begin(), qubits.end());
      q = Value(std::move(l));
    }
    out.owned = base::dict({{"qubits", q}, {"params", base::Dict()}});
    out.entry = &out.owned;
    out.qubits = std::move(q);
    return true;
  }

  std::string key = "gate.";
  key += name;
  if (reads_in_place()) {
    // Every key read below lies under the gate's own entry: where that is
    // no mapping, each of them reads none, and the gate is not calibrated.
    Value scratch;
    if (!read(key, scratch).is_dict()) return false;
  }
  key += '.';
  const std::string prefix = key;

  bool ordered = false;
  if (full || (n > 1 && n < 6)) {
    key += "__order_senstive__";
    const Value* flag = &none();
    try {
      flag = &read(key, out.owned);
    } catch (const base::KeyError&) {
      // A gate without a flag keeps the order given, as on the local adapter.
    }
    ordered = flag->is_none() || flag->truthy();
  }

  std::array<std::size_t, 8> inline_order{};
  std::vector<std::size_t> heap_order;
  std::span<std::size_t> order;
  if (n <= inline_order.size()) {
    order = std::span<std::size_t>(inline_order.data(), n);
  } else {
    heap_order.resize(n);
    order = heap_order;
  }
  std::iota(order.begin(), order.end(), std::size_t{0});

  if (n == 1 || ordered) {
    entry_key(key, prefix, qubits, order);
    const Value* v = nullptr;
    try {
      v = &read(key, out.owned);
    } catch (const base::KeyError&) {
      // The measurement server answers a key it does not hold with a
      // KeyError: no entry, as on the local adapter and in the search.
      return false;
    }
    if (!v->is_dict()) return false;
    out.entry = v;
    out.qubits = qubits_tuple(qubits, order);
    return true;
  }
  do {
    entry_key(key, prefix, qubits, order);
    const Value* v = nullptr;
    try {
      v = &read(key, out.owned);
    } catch (const base::KeyError&) {
      continue;  // this ordering is not stored; try the next
    }
    if (v->is_dict()) {
      out.entry = v;
      out.qubits = qubits_tuple(qubits, order);
      return true;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return false;
}

Value CompileConfigMixin::getGate(std::string_view name, std::span<const std::string> qubits) {
  FoundGate found;
  if (!find_gate(name, qubits, found)) throw NotCalibratedError(name, qubits);
  Value entry = found.entry == &found.owned ? std::move(found.owned) : *found.entry;
  entry.as_dict().set(Value("qubits"), std::move(found.qubits));
  return entry;
}

std::shared_ptr<const vz::GateConfig> CompileConfigMixin::gate_config(std::string_view name,
                                                                     std::span<const std::string> qubits,
                                                                     const Value& type) {
  // A gate not calibrated is common (every gate of the library that the
  // chip file leaves at its defaults): it is told apart without an
  // exception.
  FoundGate found;
  bool calibrated = false;
  try {
    calibrated = find_gate(name, qubits, found);
  } catch (const base::KeyError&) {
  }
  if (!calibrated) return default_record(name, Value(base::Tuple(qubits.begin(), qubits.end())));
  if (!found.entry->is_dict()) return nullptr;
  PlayedSet played = played_set(found.entry->as_dict(), type);
  if (!played.params) return default_record(name, std::move(found.qubits));
  return std::make_shared<const vz::GateConfig>(
      vz::GateConfig{std::string(name), std::move(found.qubits), std::move(played.type), *played.params});
}

PlayedSet played_set(const base::Dict& entry, const Value& type) {
  static const Value kDefault("default");
  PlayedSet out;
  out.type = type.is_none() ? member(entry, "default_type", kDefault) : type;
  if ((out.params = out.type.is_text() ? entry.find_text(out.type.as_text()) : entry.find(out.type))) {
    out.under = out.type.str();
  } else {
    out.params = entry.find_text("params");
  }
  return out;
}

std::string played_key(const Value& entry, std::string_view entry_key) {
  std::string out(entry_key);
  out += '.';
  out += entry.is_dict() ? played_set(entry.as_dict()).under : std::string("params");
  return out;
}

const std::shared_ptr<const vz::GateConfig>& CompileConfigMixin::_getGateConfig(std::string_view name,
                                                                               std::span<const std::string> qubits,
                                                                               const Value& type) {
  gate_made_ = gate_config(name, qubits, type);
  return gate_made_;
}

}  // namespace korvendal::arch::family
