/*
 * Answers the compiler's configuration questions from one mapping held in memory. Small helpers
 * treat missing or non-mapping sections as empty. gate_config, awg_channel and ad_channel build
 * the answers, and each public getter wraps its builder in remember, so a question asked twice
 * returns the stored record. ad_channel resolves its drive line through the channel memo, which
 * works only because answers are built outside the mutex.
 */
#include "platform/vuzave/tree_config.hpp"

#include <algorithm>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

namespace {

using base::Value;

const Value kEmpty = Value(base::Dict());

const Value& sub(const Value& entry, std::string_view key) {
  if (!entry.is_dict()) return kEmpty;
  const Value* v = entry.get(key);
  // A key that is absent, or that holds anything but a mapping, reads as the shared empty mapping.
  return v && v->is_dict() ? *v : kEmpty;
}

const Value* item(const Value& mapping, std::string_view key) {
  return mapping.is_dict() ? mapping.get(key) : nullptr;
}

bool present(const Value& mapping, std::string_view key) {
  const Value* v = item(mapping, key);
  // A key holding none counts as absent here, whereas item_or returns that none rather than the
  // fallback.
  return v && !v->is_none();
}

Value item_or(const Value& mapping, std::string_view key, Value fallback) {
  const Value* v = item(mapping, key);
  return v ? *v : fallback;
}

// The waveform address(es) of a channel name on one element.
std::variant<std::string, MultAWGChannel> channel_info(const std::string& section, const Value& entry,
                                                       const std::string& name) {
  const Value& channel = sub(entry, "channel");
  if (name == "RF") {
    // DDS wins when the channel section holds a non-none DDS entry. Otherwise, for section "Q0",
    // the pair is "Q0.waveform.RF.I" and "Q0.waveform.RF.Q", with setting.LO or 0.
    if (present(channel, "DDS")) return section + ".waveform.DDS";
    MultAWGChannel m;
    // (Both quadratures, set or not: the instruments refuse a drive sent
    // where the tree sets no channel, naming it.)
    m.I = AWGChannel{section + ".waveform.RF.I", -1};
    m.Q = AWGChannel{section + ".waveform.RF.Q", -1};
    m.lo_freq = item_or(sub(entry, "setting"), "LO", Value(0));
    return m;
  }
  if (name == "AD.trigger") return section + ".waveform.TRIG";
  // Any other name is appended as it stands: "flux" on "Q0" gives "Q0.waveform.flux".
  return section + ".waveform." + name;
}

std::string joined(std::span<const std::string> qubits, char sep) {
  std::string out;
  for (std::size_t k = 0; k < qubits.size(); ++k) {
    if (k) out += sep;
    out += qubits[k];
  }
  return out;
}

}  // namespace

TreeConfig::TreeConfig(Value tree) : tree_(std::move(tree)) {
  if (!tree_.is_dict()) throw base::TypeError("a configuration tree is a mapping, not " + tree_.type_name());
}

// Dotted keys descend through nested mappings; element reads top-level names only.
const Value* TreeConfig::find(std::string_view key) const { return base::dotted::find(tree_.as_dict(), key); }

const Value& TreeConfig::element(std::string_view name) const {
  const Value* v = tree_.get(name);
  if (!v) throw base::KeyError(base::repr_text(name));
  return *v;
}

Value TreeConfig::query(std::string_view key) {
  // Every call is counted, hits and misses alike.
  ++queries_;
  const Value* v = find(key);
  return v ? *v : Value();
}

namespace {

// The memo key of a question: the name, each qubit, and the type asked (by
// its repr).
void memo_key(TextKey& key, std::string_view name, std::span<const std::string> qubits, const Value* type = nullptr) {
  // TextKey prefixes each part with its length, so ("ab", ["c"]) and ("a", ["bc"]) give different
  // keys. A none type is written as "None", any other type by its repr, and channel keys leave the
  // type out.
  key.clear();
  key.add(name);
  for (const auto& q : qubits) key.add(q);
  if (type) key.add(type->is_none() ? std::string("None") : base::repr(*type));
}

}  // namespace

const std::shared_ptr<const GateConfig>& TreeConfig::_getGateConfig(std::string_view name,
                                                                    std::span<const std::string> qubits,
                                                                    const Value& type) {
  // The returned reference points into the memo's deque, which only grows, so the reference stays
  // valid.
  return remember(gates_, [&](TextKey& key) { memo_key(key, name, qubits, &type); },
                  [&] { return gate_config(name, qubits, type); });
}

const std::shared_ptr<const AWGChannelInfo>& TreeConfig::_findAWGChannel(std::string_view name,
                                                                         std::span<const std::string> qubits) {
  return remember(channels_, [&](TextKey& key) { memo_key(key, name, qubits); },
                  [&]() -> std::shared_ptr<const AWGChannelInfo> {
                    // Only a base::Error is stored, as a null record; any other exception
                    // propagates without storing anything, so the next call tries again.
                    try {
                      return std::make_shared<const AWGChannelInfo>(awg_channel(name, qubits));
                    } catch (const base::Error&) {
                      return nullptr;  // the tree is fixed: it fails the same way every time
                    }
                  });
}

const std::shared_ptr<const AWGChannelInfo>& TreeConfig::_getAWGChannel(std::string_view name,
                                                                        std::span<const std::string> qubits) {
  const auto& found = _findAWGChannel(name, qubits);
  // A null record means awg_channel failed on this fixed tree; calling it again throws that same
  // error for this caller.
  if (!found) awg_channel(name, qubits);  // a kept failure: resolved again for its error
  return found;
}

const std::shared_ptr<const MultADChannel>& TreeConfig::_getADChannel(std::string_view qubit) {
  // Keyed by the qubit alone; a failure in ad_channel propagates before anything is stored.
  return remember(readouts_,
                  [&](TextKey& key) {
                    key.clear();
                    key.add(qubit);
                  },
                  [&] { return std::make_shared<const MultADChannel>(ad_channel(qubit)); });
}

std::shared_ptr<const GateConfig> TreeConfig::gate_config(std::string_view name, std::span<const std::string> qubits,
                                                          const Value& type) {
  auto out = std::make_shared<GateConfig>();
  out->name = std::string(name);
  base::Tuple requested;
  for (const auto& q : qubits) requested.emplace_back(q);
  static constexpr std::string_view kLocal[] = {"Barrier", "setBias", "Delay", "Pulse"};
  // These gates skip the tree. One qubit is given as a single value and any other count as a list,
  // a none type becomes "default", and params keep the GateConfig default.
  if (std::find(std::begin(kLocal), std::end(kLocal), name) != std::end(kLocal)) {
    if (qubits.size() == 1) {
      out->qubits = Value(qubits.front());
    } else {
      out->qubits = Value(base::List(requested.begin(), requested.end()));
    }
    out->type = type.is_none() ? Value("default") : type;
    return out;
  }
  out->qubits = Value(requested);
  // The qubits are joined in the given order only: ("CZ", ["Q1", "Q0"]) looks up "gate.CZ.Q1_Q0"
  // and never "gate.CZ.Q0_Q1".
  const Value* entry = find("gate." + std::string(name) + "." + joined(qubits, '_'));
  if (!entry || !entry->is_dict()) return out;  // not calibrated: "default", no parameters
  // The type asked for wins, then the entry's default_type, then "default". With {default_type:
  // "fast", fast: {...}, params: {...}}, asking with none gives type "fast" with the fast set.
  // Asking for "slow" gives type "slow" with the generic params.
  const Value chosen = type.is_none() ? item_or(*entry, "default_type", Value("default")) : type;
  const Value* params = chosen.is_text() ? entry->get(chosen.as_text()) : nullptr;
  if (!params) params = entry->get("params");
  // With neither a typed set nor a generic set, the chosen type is not recorded either.
  if (!params) return out;
  out->type = chosen;
  out->params = *params;
  return out;
}

AWGChannelInfo TreeConfig::awg_channel(std::string_view name_in, std::span<const std::string> qubits) {
  std::vector<const Value*> entries;
  // Every qubit is looked up first, so a missing one raises KeyError; IndexError comes only when
  // there are no qubits.
  for (const auto& q : qubits) entries.push_back(&element(q));
  if (qubits.empty()) throw base::IndexError("_getAWGChannel() needs at least one qubit");
  std::string name(name_in);
  std::string section;
  const Value* entry = nullptr;
  if (name.starts_with("readoutLine.")) {
    // Strips the 12 characters of "readoutLine.", so "readoutLine.RF" resolves "RF" on the element
    // named by the first qubit's probe.
    name = name.substr(12);
    const Value* probe = item(*entries.front(), "probe");
    if (!probe) throw base::KeyError("'probe'");
    section = probe->str();
    entry = &element(section);
  } else if (name.starts_with("coupler.")) {
    name = name.substr(8);
    std::vector<std::string> shared;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      std::vector<std::string> mine;
      if (const Value* cs = item(*entries[k], "couplers"); cs && cs->is_sequence())
        for (const auto& c : cs->items())
          if (c.is_text()) mine.push_back(c.as_text());
      if (k == 0) {
        shared = mine;
      } else {
        // Keeps the first qubit's couplers, in its order, that every later qubit also lists.
        // Non-text items and a missing "couplers" entry count as none. Q0 [C0, C1] and Q1 [C1, C2]
        // leave [C1].
        std::erase_if(shared, [&](const std::string& c) { return std::find(mine.begin(), mine.end(), c) == mine.end(); });
      }
    }
    if (shared.empty()) {
      base::Tuple t;
      for (const auto& q : qubits) t.emplace_back(q);
      throw base::KeyError("qubits " + base::repr(Value(std::move(t))) + " share no coupler");
    }
    section = shared.front();
    entry = &element(section);
  } else {
    // Plain names use the first qubit's own element; the other qubits are only checked to exist.
    section = qubits.front();
    entry = entries.front();
  }
  auto info = channel_info(section, *entry, name);
  if (auto* address = std::get_if<std::string>(&info)) return AWGChannel{std::move(*address), -1};
  return std::get<MultAWGChannel>(std::move(info));
}

MultADChannel TreeConfig::ad_channel(std::string_view qubit) {
  const Value* probe = item(element(qubit), "probe");
  if (!probe) throw base::KeyError("'probe'");
  const std::string readout = probe->str();
  const Value& entry = element(readout);
  const Value& channel = sub(entry, "channel");
  const Value& setting = sub(entry, "setting");
  MultADChannel out;
  out.IQ.name = item_or(channel, "ADC", Value());
  out.IQ.sampleRate = item_or(entry, "adcsr", Value(0));
  const Value trig = item_or(channel, "TRIG", Value());
  // The trigger address is set only when the channel's TRIG entry is truthy, and is empty text
  // otherwise.
  out.IQ.trigger = trig.truthy() ? readout + ".waveform.TRIG" : "";
  out.IQ.triggerDelay = item_or(setting, "TRIGD", Value(0));
  out.IQ.triggerClockCycle = item_or(setting, "triggerClockCycle", Value(8e-09));
  out.IQ.commandAddresses = {{"triggerDelayAddress", item_or(channel, "DATRIGD", Value(""))}};
  out.LO = item_or(channel, "LO", Value());
  const std::string q(qubit);
  // DA copies the record that the channel memo stores for readoutLine.RF, and a failure there
  // propagates. This nested memo lookup is possible because remember builds answers outside the
  // mutex.
  out.DA = *_getAWGChannel("readoutLine.RF", std::span<const std::string>(&q, 1));
  out.lo_freq = item_or(setting, "LO", Value(0));
  return out;
}

std::vector<std::string> TreeConfig::_getAllQubitLabels() {
  std::vector<std::string> out;
  // Text keys only, in the tree mapping's own order, whatever their values.
  for (const auto& [k, v] : tree_.as_dict())
    if (k.is_text() && k.as_text().starts_with("Q")) out.push_back(k.as_text());
  return out;
}

}  // namespace platform::vuzave
