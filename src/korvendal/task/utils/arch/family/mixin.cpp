/*
 * Answers the compiler's channel and qubit-label questions by reading element entries only through
 * the virtual `read`, `read_device` and `keys`. Each waveform question first picks a section: the
 * first qubit's readout line (its "probe"), the smallest shared coupler, or the first qubit
 * itself. `channel_info` then turns that section's entry into an address tail or an I/Q pair.
 * Every resolved address goes through the fold memo, so the first address made for a device
 * channel is returned for every later one. `_getAWGChannel` and `_getADChannel` build a fresh
 * record into the adapter's slot. `ad_channel` calls the virtual `_getAWGChannel` for its DA part,
 * so an adapter's own answers can serve it.
 */
#include "korvendal/task/utils/arch/family/mixin.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "base/text.hpp"
#include "korvendal/task/utils/arch/family/mixin_detail.hpp"

namespace korvendal::arch::family {

using base::Value;
namespace vz = platform::vuzave;

namespace detail {

// Function-local static, so a reference to it can be handed out as a borrowed default that lives
// for the whole process.
const Value& none() {
  static const Value v;
  return v;
}

const base::Dict& empty_dict() {
  static const base::Dict d;
  return d;
}

void not_a_mapping(const Value& v, std::string_view where, const std::string& what) {
  throw base::TypeError(std::string(where) + ": " + what + " must be a mapping, not " + v.type_name() + " " +
                        v.repr());
}

// An absent member reads as an empty mapping, while a present one that is not a mapping raises.
// The description is passed as a callable rather than a built string.
const base::Dict& member_mapping(const base::Dict& d, std::string_view key, std::string_view where,
                                 std::string_view element) {
  const Value* v = d.find_text(key);
  if (!v) return empty_dict();
  return mapping(*v, where, [&] { return "the " + base::repr_text(key) + " of " + base::repr_text(element); });
}

// The returned text is borrowed from `entry` and is valid only as long as that entry is. A missing
// "probe" raises KeyError and a non-text one raises TypeError.
const std::string& probe_of(const Value& entry, std::string_view qubit, std::string_view where) {
  const base::Dict& d = mapping(entry, where, [&] { return "the entry of qubit " + base::repr_text(qubit); });
  const Value* probe = d.find_text("probe");
  if (!probe) {
    throw base::KeyError(std::string(where) + ": the entry of qubit " + base::repr_text(qubit) +
                         " has no 'probe' (the name of its readout line)");
  }
  if (!probe->is_text()) {
    throw base::TypeError(std::string(where) + ": 'probe' of qubit " + base::repr_text(qubit) +
                          " must be a text, not " + probe->type_name() + " " + probe->repr());
  }
  return probe->as_text();
}

// Formats the qubits as a tuple repr: {"Q0","Q1"} gives "('Q0', 'Q1')", one qubit gets a trailing
// comma, "('Q0',)", and none gives "()".
std::string qubits_repr(std::span<const std::string> qubits) {
  std::string out = "(";
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i) out += ", ";
    base::repr_text_to(out, qubits[i]);
  }
  if (qubits.size() == 1) out += ',';
  return out + ")";
}

}  // namespace detail

using namespace detail;

namespace {

// Pre-increment from 0 means the first serial is 1. The atomic counter keeps serials distinct
// across threads.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

constexpr std::string_view kReadoutLine = "readoutLine.";
constexpr std::string_view kCoupler = "coupler.";

// The couplers listed by one qubit entry, in its order (nullptr for none),
// each checked to be a text.
const std::vector<Value>* coupler_list(const Value& entry) {
  // Every name is checked to be a text before the list is returned, so callers can use `as_text`
  // without checking. The pointer refers into `entry`.
  const base::Dict& d = mapping(entry, "_getSharedCoupler", [] { return std::string("a qubit entry"); });
  const Value* c = d.find_text("couplers");
  if (!c) return nullptr;
  if (!c->is_sequence()) {
    throw base::TypeError("_getSharedCoupler: 'couplers' must be a list of coupler names, not " + c->type_name() +
                          " " + c->repr());
  }
  for (const Value& name : c->items()) {
    if (!name.is_text()) {
      throw base::TypeError("_getSharedCoupler: a coupler name must be a text, not " + name.type_name() + " " +
                            name.repr());
    }
  }
  return &c->items();
}

// The couplers listed by one qubit entry, in its order.
void couplers_of(const Value& entry, std::vector<std::string>& out) {
  // Cleared first so one buffer can be reused entry after entry.
  out.clear();
  if (const auto* list = coupler_list(entry))
    for (const Value& name : *list) out.push_back(name.as_text());
}

// The smallest of the couplers that every entry lists (the first of
// shared_couplers), or nullptr; the entries are checked in order, each
// whole, as shared_couplers checks them. Borrowed from the first entry.
template <class Entries>
const std::string* smallest_shared_coupler(const Entries& entries, std::size_t n) {
  // Example: first entry ["c3","c1"], second ["c1","c3"]. "c3" is found everywhere, so best =
  // "c3". Then "c1" < "c3" and is also everywhere, so best = "c1". A name not smaller than the
  // current best is skipped without searching the other lists.
  if (n == 0) return nullptr;
  std::array<const std::vector<Value>*, 4> inline_lists{};
  std::vector<const std::vector<Value>*> heap_lists;
  // Up to four lists fit in the inline array; more spill to the heap vector.
  if (n > inline_lists.size()) heap_lists.resize(n);
  const std::span<const std::vector<Value>*> lists =
      n > inline_lists.size() ? std::span<const std::vector<Value>*>(heap_lists)
                              : std::span<const std::vector<Value>*>(inline_lists.data(), n);
  // Every entry's list is fetched and checked before `lists[0]` is tested, so a malformed later
  // entry raises even when the first lists no couplers.
  for (std::size_t i = 0; i < n; ++i) lists[i] = coupler_list(*entries[i]);
  if (!lists[0]) return nullptr;
  const std::string* best = nullptr;
  for (const Value& candidate : *lists[0]) {
    const std::string& name = candidate.as_text();
    if (best && !(name < *best)) continue;
    bool everywhere = true;
    for (std::size_t i = 1; i < n && everywhere; ++i) {
      // An entry without "couplers" (nullptr) rules every candidate out.
      everywhere = lists[i] && std::any_of(lists[i]->begin(), lists[i]->end(),
                                           [&](const Value& other) { return other.as_text() == name; });
    }
    if (everywhere) best = &name;
  }
  return best;
}

// Running intersection of the entries' coupler lists. The set drops duplicates and orders by name,
// so its first element is the one `smallest_shared_coupler` finds.
template <class Entries>
std::set<std::string> shared_couplers(const Entries& entries, std::size_t n) {
  std::set<std::string> shared;
  if (n == 0) return shared;
  std::vector<std::string> names;
  couplers_of(*entries[0], names);
  shared.insert(names.begin(), names.end());
  for (std::size_t i = 1; i < n; ++i) {
    couplers_of(*entries[i], names);
    std::set<std::string> keep;
    for (const auto& name : names) {
      if (shared.contains(name)) keep.insert(name);
    }
    shared = std::move(keep);
  }
  return shared;
}

// Entries of the given qubits: borrowed from the adapter or held here.
class QubitEntries {
 public:
  // Up to four entries use the inline arrays; more switch both the values and the pointers to the
  // heap vectors. `n_` picks the storage on every access.
  explicit QubitEntries(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_values_.resize(n);
      heap_refs_.resize(n);
    }
  }
  Value& scratch(std::size_t i) { return n_ > kInline ? heap_values_[i] : values_[i]; }
  // A slot may point at `scratch(i)` or at a value borrowed from the adapter's tree, depending on
  // what `read` returned.
  const Value*& operator[](std::size_t i) { return n_ > kInline ? heap_refs_[i] : refs_[i]; }
  const Value* operator[](std::size_t i) const { return n_ > kInline ? heap_refs_[i] : refs_[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  std::size_t n_;
  std::array<Value, kInline> values_;
  std::array<const Value*, kInline> refs_{};
  std::vector<Value> heap_values_;
  std::vector<const Value*> heap_refs_;
};

// What `_makeAWGChannelInfo` gives, without making the addresses: each
// address is `section` + ".waveform." + a tail ("DDS", "RF.I", "RF.Q",
// "TRIG" or the waveform name); for "RF" without "DDS", the I/Q pair (both
// addresses, whether the tree sets their channels or not: a drive sent
// where it sets none reaches no instrument, which the instruments refuse
// naming it, rather than playing on one quadrature or none) and the
// local-oscillator frequency (borrowed from the entry).
struct ChannelInfo {
  bool single = true;
  std::string_view tail;  // single
  bool i = false, q = false;  // the tree sets the channel
  const Value* lofreq = nullptr;
};

// Only `single` is reset here; `i`, `q` and `lofreq` are written only on the RF pair path. `tail`
// may view `waveform`, so that text must outlive `out`.
void channel_info(std::string_view section, const Value& entry, std::string_view waveform, ChannelInfo& out) {
  const base::Dict& d =
      mapping(entry, "_makeAWGChannelInfo", [&] { return "the entry of " + base::repr_text(section); });
  out.single = true;
  if (waveform == "RF") {
    const base::Dict& channel = member_mapping(d, "channel", "_makeAWGChannelInfo", section);
    const auto set = [&](std::string_view key) {
      const Value* v = channel.find_text(key);
      // A channel counts as set when its key is present and not none.
      return v && !v->is_none();
    };
    if (set("DDS")) {
      out.tail = "DDS";
      return;
    }
    out.single = false;
    out.i = set("I");
    out.q = set("Q");
    static const Value zero(std::int64_t{0});
    // Points into the entry's "setting", or at the static zero when "LO" is absent, so it lives as
    // long as the entry.
    out.lofreq = &member(member_mapping(d, "setting", "_makeAWGChannelInfo", section), "LO", zero);
    return;
  }
  // "AD.trigger" maps to "TRIG"; any other waveform is its own tail.
  out.tail = waveform == "AD.trigger" ? std::string_view("TRIG") : waveform;
}

std::string address(std::string_view section, std::string_view tail) {
  std::string out;
  // 10 is the length of ".waveform.". Example: "Q0" with "RF.I" gives "Q0.waveform.RF.I".
  out.reserve(section.size() + 10 + tail.size());
  out.append(section);
  out += ".waveform.";
  out.append(tail);
  return out;
}

// The first and last dot-separated parts of a waveform address.
std::pair<std::string_view, std::string_view> ends_of(std::string_view channel) {
  const std::size_t first = channel.find('.');
  if (first == std::string_view::npos) {
    throw base::ValueError("_get_raw_AWG_channel: waveform address " + base::repr_text(channel) +
                           " must hold at least one '.' (element.....kind)");
  }
  // Example: "Q0.waveform.RF.I" gives ("Q0", "I"). Since one dot was found, `rfind` cannot fail.
  return {channel.substr(0, first), channel.substr(channel.rfind('.') + 1)};
}

// The key of the device channel of a waveform address: element + ".channel." + kind.
std::string device_key(std::string_view element, std::string_view kind) {
  std::string key;
  // 9 is the length of ".channel.". Example: ("Q0", "I") gives "Q0.channel.I".
  key.reserve(element.size() + 9 + kind.size());
  key.append(element);
  key += ".channel.";
  key.append(kind);
  return key;
}

}  // namespace

NotCalibratedError::NotCalibratedError(std::string_view name, std::span<const std::string> qubits)
    : base::Error("gate " + std::string(name) + " of " + qubits_repr(qubits) + " not calibrated.") {}

// Collects pointers to the entries so the shared template can index them like `QubitEntries`.
std::set<std::string> _getSharedCoupler(const base::List& qubitsDict) {
  std::vector<const Value*> entries;
  entries.reserve(qubitsDict.size());
  for (const Value& e : qubitsDict) entries.push_back(&e);
  return shared_couplers(entries, entries.size());
}

std::variant<std::string, base::Dict> _makeAWGChannelInfo(std::string_view section, const Value& cfgDict,
                                                          std::string_view name) {
  ChannelInfo info;
  channel_info(section, cfgDict, name, info);
  // On the pair path both "I" and "Q" addresses are always written, and `lofreq` is copied out of
  // the entry.
  if (info.single) return address(section, info.tail);
  base::Dict out;
  out.set(Value("I"), Value(address(section, "RF.I")));
  out.set(Value("Q"), Value(address(section, "RF.Q")));
  out.set(Value("lofreq"), *info.lofreq);
  return out;
}

// Each adapter takes a new serial when it is built.
CompileConfigMixin::CompileConfigMixin(ConfigModule& module) : module_(&module), serial_(next_serial()) {}

CompileConfigMixin::~CompileConfigMixin() = default;

// The default read copies `query`'s answer into `scratch`, so it never borrows. Adapters that hold
// their tree override it.
const Value& CompileConfigMixin::read(std::string_view key, Value& scratch) {
  scratch = query(key);
  return scratch;
}

Value CompileConfigMixin::getQubit(std::string_view name) { return query(name); }
Value CompileConfigMixin::getCoupler(std::string_view name) { return query(name); }
Value CompileConfigMixin::getReadout(std::string_view name) { return query(name); }

// `element_entry` is ignored here and the device key is read directly.
const Value& CompileConfigMixin::read_device(std::string_view element, std::string_view kind, const Value*,
                                             Value& scratch) {
  return read(device_key(element, kind), scratch);
}

std::string CompileConfigMixin::fold(std::string_view section, const Value* entry, std::string_view tail) {
  // The memo is created lazily, so `dev_channels()` stays nullptr until the first fold.
  if (!dev_channels_) dev_channels_.emplace();
  // The element is the address's first part, the kind its last.
  const std::size_t first = section.find('.');
  const std::string_view element = section.substr(0, first);
  const std::size_t dot = tail.rfind('.');
  const std::string_view kind = dot == std::string_view::npos ? tail : tail.substr(dot + 1);
  // Example: section "C1", tail "RF.I" gives element "C1" and kind "I". The section's entry is
  // passed on only when the section has no dot, that is when it is itself the element.
  return fold_device(element, kind, first == std::string_view::npos ? entry : nullptr,
                     [&] { return address(section, tail); });
}

// The address is built only on a miss or for an error message. The first address stored for a
// device channel wins for good.
template <class MakeAddress>
std::string CompileConfigMixin::fold_device(std::string_view element, std::string_view kind,
                                            const Value* element_entry, MakeAddress&& make_address) {
  Value scratch;
  const Value& device = read_device(element, kind, element_entry, scratch);
  FoldMemo& memo = *dev_channels_;
  if (device.is_text()) {
    const std::string& text = device.as_text();
    const std::size_t hash = platform::vuzave::text_hash(text);
    // Text device channels are looked up by text and hash in the text index.
    if (const std::size_t at = memo.texts.find(text, hash); at != platform::vuzave::TextIndex::npos)
      return memo.text_addresses[at];
    std::string made = make_address();
    if (memo.text_addresses.empty()) memo.text_addresses.reserve(32);
    memo.text_addresses.push_back(made);
    // The index number that `insert` returns matches the position just pushed into
    // `text_addresses`.
    memo.order.push_back(memo.texts.insert(text, hash).first);
    // Dropping `shown` makes the next `dev_channels()` rebuild the mapping.
    memo.shown.reset();
    return made;
  }
  const Value* held = nullptr;
  try {
    held = memo.others.find(device);
  } catch (const base::TypeError&) {
    throw base::TypeError("_map_repetitive_channel: the device channel of " + base::repr_text(make_address()) +
                          " (key " + base::repr_text(device_key(element, kind)) + ") must be hashable, not " +
                          device.type_name() + " " + device.repr());
  }
  if (held) return held->as_text();
  std::string made = make_address();
  memo.others.set(device, Value(made));
  // Adding `kOther` keeps dict positions apart from text numbers in `order`.
  memo.order.push_back(kOther + memo.others.size() - 1);
  memo.shown.reset();
  return made;
}

// Rebuilds one mapping in fold order from both stores only when a fold has dropped it. The pointer
// stays valid until the next fold.
const base::Dict* CompileConfigMixin::dev_channels() const {
  if (!dev_channels_) return nullptr;
  const FoldMemo& memo = *dev_channels_;
  if (!memo.shown) {
    base::Dict shown;
    shown.reserve(memo.order.size());
    for (const std::size_t k : memo.order) {
      if (k >= kOther) {
        const auto& [device, address] = memo.others.entries()[k - kOther];
        shown.set(device, address);
      } else {
        shown.set_text(memo.texts.text_of(k), Value(memo.text_addresses[k]));
      }
    }
    memo.shown = std::move(shown);
  }
  return &*memo.shown;
}

Value CompileConfigMixin::_get_raw_AWG_channel(std::string_view channel) {
  const auto [element, kind] = ends_of(channel);
  Value scratch;
  const Value& device = read(device_key(element, kind), scratch);
  // The value is moved out when `read` placed it in `scratch`; a borrowed value is copied.
  return &device == &scratch ? std::move(scratch) : device;
}

std::string CompileConfigMixin::_map_repetitive_channel(std::string_view channel) {
  if (!dev_channels_) dev_channels_.emplace();
  const auto [element, kind] = ends_of(channel);
  // The whole channel is its own address, and no element entry is at hand.
  return fold_device(element, kind, nullptr, [&] { return std::string(channel); });
}

const std::shared_ptr<const vz::AWGChannelInfo>& CompileConfigMixin::_getAWGChannel(
    std::string_view name, std::span<const std::string> qubits) {
  // The reference is to the slot, which the next call replaces; a caller that keeps the record
  // must copy the shared_ptr.
  awg_made_ = std::make_shared<const vz::AWGChannelInfo>(awg_channel(name, qubits));
  return awg_made_;
}

const std::shared_ptr<const vz::MultADChannel>& CompileConfigMixin::_getADChannel(std::string_view qubit) {
  ad_made_ = std::make_shared<const vz::MultADChannel>(ad_channel(qubit));
  return ad_made_;
}

vz::AWGChannelInfo CompileConfigMixin::awg_channel(std::string_view name, std::span<const std::string> qubits) {
  const std::size_t n = qubits.size();
  QubitEntries entries(n);
  // Every qubit's entry is read up front, even for branches that use only the first one, so a bad
  // read of any qubit raises.
  for (std::size_t i = 0; i < n; ++i) entries[i] = &read(qubits[i], entries.scratch(i));

  std::string_view waveform = name;
  std::string_view section;
  std::string coupler;
  const Value* entry = nullptr;
  Value entry_scratch;
  auto no_qubit = [&] {
    throw base::IndexError("_getAWGChannel: no qubit given for the channel " + base::repr_text(name));
  };
  // Example: "readoutLine.RF" for ["Q0"] whose "probe" is "R0" gives section "R0" and waveform
  // "RF".
  if (name.starts_with(kReadoutLine)) {
    waveform.remove_prefix(kReadoutLine.size());
    if (n == 0) no_qubit();
    section = probe_of(*entries[0], qubits[0], "_getAWGChannel");
    entry = &read(section, entry_scratch);
  } else if (name.starts_with(kCoupler)) {
    waveform.remove_prefix(kCoupler.size());
    const std::string* shared = smallest_shared_coupler(entries, n);
    if (!shared) {
      throw base::KeyError("_getAWGChannel: the qubits " + qubits_repr(qubits) + " share no coupler for " +
                           base::repr_text(name));
    }
    coupler = *shared;
    section = coupler;
    entry = &read(section, entry_scratch);
  } else {
    if (n == 0) no_qubit();
    section = qubits[0];
    entry = entries[0];
  }

  ChannelInfo info;
  channel_info(section, *entry, waveform, info);
  // A single tail gives one folded address.
  if (info.single) return vz::AWGChannel{fold(section, entry, info.tail), -1};
  vz::MultAWGChannel out;
  out.lo_freq = *info.lofreq;
  // (A quadrature whose channel the tree does not set keeps its own
  // address, not folded with other unset channels.)
  out.I = vz::AWGChannel{info.i ? fold(section, entry, "RF.I") : address(section, "RF.I"), -1};
  out.Q = vz::AWGChannel{info.q ? fold(section, entry, "RF.Q") : address(section, "RF.Q"), -1};
  return out;
}

vz::MultADChannel CompileConfigMixin::ad_channel(std::string_view qubit) {
  constexpr std::string_view where = "_getADChannel";
  Value qubit_scratch;
  const Value& qubit_entry = read(qubit, qubit_scratch);
  // The readout line's name is copied, so it does not depend on the qubit entry it was read from.
  const std::string line = probe_of(qubit_entry, qubit, where);
  Value line_scratch;
  const base::Dict& entry = mapping(read(line, line_scratch), where, [&] {
    return "the entry of readout line " + base::repr_text(line) + " (the 'probe' of " + base::repr_text(qubit) + ")";
  });
  const base::Dict& channel = member_mapping(entry, "channel", where, line);
  const base::Dict& setting = member_mapping(entry, "setting", where, line);

  // Defaults when absent: "LO" 0, "adcsr" 0, "TRIGD" 0, "triggerClockCycle" 8e-09 and "DATRIGD" an
  // empty text.
  static const Value zero(std::int64_t{0});
  static const Value empty_text("");
  static const Value clock_cycle(8e-09);
  vz::MultADChannel out;
  out.IQ.name = member(channel, "ADC", none());
  out.LO = member(channel, "LO", none());
  out.lo_freq = member(setting, "LO", zero);
  // The trigger address is set only when the channel's "TRIG" is truthy. 14 is the length of
  // ".waveform.TRIG".
  if (member(channel, "TRIG", none()).truthy()) {
    out.IQ.trigger.reserve(line.size() + 14);
    out.IQ.trigger.append(line);
    out.IQ.trigger += ".waveform.TRIG";
  }
  out.IQ.sampleRate = member(entry, "adcsr", zero);
  out.IQ.triggerDelay = member(setting, "TRIGD", zero);
  out.IQ.triggerClockCycle = member(setting, "triggerClockCycle", clock_cycle);
  out.IQ.commandAddresses.emplace_back("triggerDelayAddress", member(channel, "DATRIGD", empty_text));

  const std::string name(qubit);
  // Goes through the virtual `_getAWGChannel`, so an override may answer it. The record is copied
  // at once, before another call replaces the slot.
  out.DA = *_getAWGChannel("readoutLine.RF", std::span<const std::string>(&name, 1));
  return out;
}

std::vector<std::string> CompileConfigMixin::_getAllQubitLabels() {
  // The listing must be a sequence of texts; every label is checked and the listing's order is
  // kept.
  const Value labels = keys("Q*");
  if (!labels.is_sequence()) {
    throw base::TypeError("_getAllQubitLabels: the listing of 'Q*' must be a list of texts, not " +
                          labels.type_name() + " " + labels.repr());
  }
  std::vector<std::string> out;
  out.reserve(labels.items().size());
  for (const Value& label : labels.items()) {
    if (!label.is_text()) {
      throw base::TypeError("_getAllQubitLabels: a qubit label must be a text, not " + label.type_name() + " " +
                            label.repr());
    }
    out.push_back(label.as_text());
  }
  return out;
}

}  // namespace korvendal::arch::family
