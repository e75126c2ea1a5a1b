// The compile context that the compiler hands to opaques, and the device
// commands that opaques emit into it.
//
// `ctx.emit(command, target)` applies the command at once, so an opaque that
// reads the context after an emit sees its effect:
//   ("!play", w)               (channel key, element...)  w stacks on that target
//   ("!add_time", span)        element                    time += span
//   ("!set_time", t)           element                    time = t
//   ("!set_phase", v)          qubit                      phase = v (and level 1 of phases_ext)
//   ("!add_phase", v)          qubit                      phase += v (and level 1 of phases_ext)
//   ("!set_bias", (b, e, f))   (channel key, element...)  bias stored; (b - previous)*step(e)
//                                                         played at the target's latest time
//   ("!capture", capture)      classical bit              shift 0.0, hardware from _getADChannel
//
// Lookups never insert: `time.at("Q9")` for an element no statement named is
// a KeyError naming it; `params.at("amp")` for a missing parameter a
// KeyError naming the gate, its qubits and the key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/library.hpp"
#include "platform/vuzave/text_index.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::vuzave {

// ---- commands

struct Play {
  waveforms::Wave wave;
};
struct AddTime {
  base::Value span;
};
struct SetTime {
  base::Value time;
};
struct SetPhase {
  base::Value phase;
};
struct AddPhase {
  base::Value phase;
};
struct SetBias {
  base::Value bias, edge, buffer;
};
struct CaptureCommand {
  Capture capture;
};
using Command = std::variant<Play, AddTime, SetTime, SetPhase, AddPhase, SetBias, CaptureCommand>;

// "!play", "!add_time", ...
const char* command_name(const Command& c);
// The pair in its printed form: (('!play', square(...)), ('RF', 'Q0')).
std::string repr(const Command& c, const base::Value& target);

// ---- parameters of the gate being compiled

class Params {
 public:
  using Overrides = std::vector<std::pair<std::string, base::Value>>;

  Params() = default;
  Params(std::string gate, Qubits qubits, base::Dict values)
      : gate_(std::move(gate)), qubits_(std::move(qubits)),
        configured_(std::make_shared<const base::Dict>(std::move(values))) {}
  // The configured parameters (shared, never copied) with the overrides in
  // force on top.
  Params(std::string gate, Qubits qubits, std::shared_ptr<const base::Dict> configured, Overrides overrides)
      : gate_(std::move(gate)), qubits_(std::move(qubits)), configured_(std::move(configured)),
        overrides_(std::move(overrides)) {}

  // Every parameter, configured ones in their order, overridden values in
  // place and new ones after them (with room for `room` more).
  base::Dict values(std::size_t room = 0) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const base::Value* find(std::string_view key) const;
  // find() of each of `keys` (distinct) into `out` (as many), in one pass
  // over the parameters.
  void find_each(std::span<const std::string_view> keys, std::span<const base::Value*> out) const;
  // find_each() of a fixed list of keys, each answer then read as itself,
  // or a fallback, or (required) the value at() gives.
  template <std::size_t N>
  class Found {
   public:
    Found(const Params& params, const std::string_view (&keys)[N]) : params_(params), keys_(keys) {
      params.find_each(keys, found_);
    }
    const base::Value* operator[](std::size_t k) const { return found_[k]; }
    const base::Value& or_else(std::size_t k, const base::Value& fallback) const {
      return found_[k] ? *found_[k] : fallback;
    }
    const base::Value& required(std::size_t k) const { return found_[k] ? *found_[k] : params_.at(keys_[k]); }

   private:
    const Params& params_;
    const std::string_view (&keys_)[N];
    const base::Value* found_[N];
  };
  template <std::size_t N>
  Found<N> find_each(const std::string_view (&keys)[N]) const {
    return Found<N>(*this, keys);
  }
  // The value under `key`; KeyError "gate 'Measure' on ('Q0',) has no
  // parameter 'amp'" when absent.
  const base::Value& at(std::string_view key) const;
  // The value under `key`, or `fallback` (none, int and real kept apart).
  base::Value get(std::string_view key, const base::Value& fallback = base::Value()) const;
  const std::string& gate() const { return name_ ? *name_ : gate_; }
  const Qubits& qubits() const { return qubits_; }
  // Whether the configuration holds parameters of the gate on its qubits
  // (overrides aside): without them, its entry plays its own defaults.
  bool configured() const { return configured_ && !configured_->empty(); }
  // What the configured parameters are, as one compile asks for them: the
  // same for every statement of the gate on the same qubits (none without).
  const void* source() const { return configured_.get(); }

 private:
  friend class Ctx;  // takes the qubits' memory back for the next statement
  // The parameters of a library entry, named by the entry.
  Params(const std::string* name, Qubits qubits, std::shared_ptr<const base::Dict> configured, Overrides overrides)
      : name_(name), qubits_(std::move(qubits)), configured_(std::move(configured)), overrides_(std::move(overrides)) {}
  const std::string* name_ = nullptr;
  std::string gate_;
  Qubits qubits_;
  std::shared_ptr<const base::Dict> configured_;
  Overrides overrides_;
};

// ---- element tables

// The hash by which element tables find a name; callers that look one name
// up in several tables compute it once.
inline std::size_t name_hash(std::string_view name) { return text_hash(name); }

// Values per element name, in the order the names were first set.
template <class T>
class ElementMap {
 public:
  const T* find(std::string_view name) const { return find(name, name_hash(name)); }
  T* find(std::string_view name) { return find(name, name_hash(name)); }
  const T* find(std::string_view name, std::size_t hash) const {
    const std::size_t at = position(name, hash);
    return at == kAbsent ? nullptr : &items_[at].second;
  }
  T* find(std::string_view name, std::size_t hash) {
    return const_cast<T*>(static_cast<const ElementMap&>(*this).find(name, hash));
  }
  // KeyError with the name's repr when absent.
  const T& at(std::string_view name) const;
  T& at(std::string_view name) { return const_cast<T&>(static_cast<const ElementMap&>(*this).at(name)); }
  // The value of `name`, made from `init` when absent.
  T& ensure(std::string_view name, const T& init) { return ensure(name, name_hash(name), init); }
  T& ensure(std::string_view name, std::size_t hash, const T& init) {
    if (T* v = find(name, hash)) return *v;
    return add(name, hash, init);
  }
  void set(std::string_view name, const T& v) { ensure(name, v) = v; }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::pair<std::string, T>>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // Open addressing over the positions in items_ (position + 1, 0 for a free
  // slot), probed from the name's hash; hashes_ keeps each item's hash bits.
  std::size_t position(std::string_view name, std::size_t hash) const {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    const auto h = static_cast<std::uint32_t>(hash);
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint32_t p1 = slots_[s];
      if (p1 == 0) return kAbsent;
      if (hashes_[p1 - 1] == h && same_text(items_[p1 - 1].first, name)) return p1 - 1;
    }
  }
  [[gnu::noinline]] T& add(std::string_view name, std::size_t hash, const T& init) {
    if (items_.empty()) {  // room for a few dozen elements at once
      items_.reserve(32);
      hashes_.reserve(32);
    }
    if ((items_.size() + 1) * 2 > slots_.size()) grow();
    items_.emplace_back(std::string(name), init);
    hashes_.push_back(static_cast<std::uint32_t>(hash));
    place(static_cast<std::uint32_t>(hash), items_.size() - 1);
    return items_.back().second;
  }
  void place(std::uint32_t h, std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(at + 1);
  }
  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    for (std::size_t k = 0; k < items_.size(); ++k) place(hashes_[k], k);
  }

  std::vector<std::pair<std::string, T>> items_;
  std::vector<std::uint32_t> hashes_;
  std::vector<std::uint32_t> slots_;
};

[[noreturn]] void missing_element(std::string_view name);

template <class T>
const T& ElementMap<T>::at(std::string_view name) const {
  const T* v = find(name);
  if (!v) missing_element(name);
  return *v;
}

// The biases set on channel targets, (channel key, element...) -> (bias,
// edge, buffer), in the order the targets were first set. Looked up as a
// dict is (Python's equality; a list is unhashable, a missing target a
// KeyError with its repr); targets of texts are found by their texts, and
// kept as those texts until items() asks for them.
class Biases {
 public:
  const base::Value* find(const base::Value& target) const;
  base::Value* find(const base::Value& target) {
    return const_cast<base::Value*>(static_cast<const Biases&>(*this).find(target));
  }
  bool contains(const base::Value& target) const { return find(target) != nullptr; }
  const base::Value& at(const base::Value& target) const;
  // Inserts or replaces (a replaced target keeps its place).
  void set(const base::Value& target, base::Value value);
  std::size_t size() const { return values_.size(); }
  // (target, value) pairs, made afresh from the table at every call.
  const std::vector<std::pair<base::Value, base::Value>>& items() const;

 private:
  friend class Ctx;
  static constexpr std::size_t kNotText = static_cast<std::size_t>(-1);
  // The key of a target of texts, false for any other target.
  static bool key_of(const base::Value& target, TextKey& key);
  // Found and set by the key of a target of texts.
  base::Value* find(std::string_view key, std::size_t hash) {
    const std::size_t n = keys_.find(key, hash);
    return n == TextIndex::npos ? nullptr : &values_[at_[n]];
  }
  void add(std::string_view key, std::size_t hash, base::Value value);

  std::vector<base::Value> values_;
  std::vector<std::size_t> key_at_;  // per value: the number of its key in keys_, or kNotText
  TextIndex keys_;                   // targets of texts
  std::vector<std::size_t> at_;      // their places in values_
  std::vector<base::Value> others_targets_;  // any other target, by its number in others_
  base::Dict others_;                // any other target -> its place in values_
  mutable std::vector<std::pair<base::Value, base::Value>> items_;
};

// The captures of register "result" made so far, by index.
class Measures {
 public:
  bool empty() const { return index_.empty(); }
  std::size_t size() const { return index_.size(); }
  // The largest index (only when not empty).
  std::int64_t max_key() const { return index_.rbegin()->first; }
  bool contains(std::int64_t i) const { return index_.count(i) != 0; }
  const std::map<std::int64_t, std::size_t>& keys() const { return index_; }

 private:
  friend class Ctx;
  std::map<std::int64_t, std::size_t> index_;  // index -> position in the captures
};

// One opaque statement as it ran: the statement and how deeply it was
// nested in call_opaque.
struct Expanded {
  base::Value statement;
  int depth = 0;
};

class Ctx {
 public:
  explicit Ctx(CompileConfig& cfg);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  Params params;
  ElementMap<double> time;
  ElementMap<double> phases;
  ElementMap<std::array<double, 4>> phases_ext;
  Biases biases;
  Measures measures;
  CompileConfig& cfg;

  // Applies a command to the context (see the file comment).
  void emit(Command command, const base::Value& target);

  // The commonest commands, as emit applies and records them, without their
  // Value forms unless they are recorded:
  //   play(channel, elements, w)  ("!play", w) on (channel, element...)
  //   add_time(element, span)     ("!add_time", span) on element
  //   set_time(element, t)        ("!set_time", t) on element
  //   set_phase(qubit, v)         ("!set_phase", v) on qubit
  //   add_phase(qubit, v)         ("!add_phase", v) on qubit
  //   set_bias(channel, elements, b, e, f)
  //                               ("!set_bias", (b, e, f)) on (channel, element...)
  //   play_zero(channel, element) ("!play", zero()) on (channel, element):
  //                               names the target, adds nothing
  void play(std::string_view channel, std::span<const std::string> elements, const waveforms::Wave& wave);
  void play(std::string_view channel, const std::string& element, const waveforms::Wave& wave) {
    play(channel, std::span<const std::string>(&element, 1), wave);
  }
  void play_zero(std::string_view channel, const std::string& element);
  // The bias stored for (channel, element): biases.at of that target
  // (KeyError naming it when absent).
  const base::Value& bias(std::string_view channel, const std::string& element);
  void add_time(const std::string& element, const base::Value& span);
  void set_time(const std::string& element, double t);
  void set_time(const std::string& element, const base::Value& t);
  void set_phase(const std::string& qubit, const base::Value& phase);
  void add_phase(const std::string& qubit, const base::Value& phase);
  void set_bias(std::string_view channel, std::span<const std::string> elements, const base::Value& bias,
                const base::Value& edge, const base::Value& buffer);
  //   capture(c)                  ("!capture", c) on c.cbit
  void capture(Capture c);

  // Every element that a statement names starts at time 0 with phases 0.
  void touch(const Qubits& elements);

  // ---- notes: what the compile tells of the circuit that is no error (a
  // gate that played its defaults for want of a calibration), each text
  // once, in the order first noted.
  void note(std::string text);
  const std::vector<std::string>& notes() const { return notes_; }
  // The bits of `what` (a mask of an entry's own meaning) not asked of
  // `source` (Params::source) before in this compile, now asked: an entry
  // that notes the same of every statement of a gate on its qubits makes
  // each of its texts once, and adds it with note_new.
  std::uint64_t first_notes(const void* source, std::uint64_t what);
  // A note that no other holds (one that note() does not make).
  void note_new(std::string text) { notes_.push_back(std::move(text)); }

  // ---- recording, for tests and `--expand`
  // Keeps every emitted (command, target) in `emitted()`.
  void record_commands(bool on) { record_ = on; }
  const std::vector<std::pair<Command, base::Value>>& emitted() const { return emitted_; }
  void clear_emitted() { emitted_.clear(); }
  // Keeps every opaque statement that runs in `expanded()`.
  void record_expansion(bool on) { record_expansion_ = on; }
  const std::vector<Expanded>& expanded() const { return expanded_; }

  // ---- what the compiler reads back
  struct Channel {
    base::Value target;
    waveforms::Wave stack;
    bool played = false;  // something with a support was played
  };
  const std::vector<Channel>& channels() const { return channels_; }
  // Hands the channels over (the context keeps none: a later play starts a
  // channel afresh).
  std::vector<Channel> take_channels();
  std::vector<Capture>& captures() { return captures_; }
  const std::vector<Capture>& captures() const { return captures_; }

  // ---- running opaques (used by the compiler and call_opaque)
  // The with-clause overrides in force, as (name, value) pairs.
  std::vector<std::pair<std::string, base::Value>> overrides;
  // Runs the opaque `entry` on `qubits` with completed `args`: the gate's
  // configured parameters plus the overrides swapped into `params`, and
  // restored on every exit.
  void run_opaque(const Entry& entry, Qubits qubits, Args args, const base::Value& statement);
  // The qubits of a target (as qubits_of) in memory that an earlier
  // statement handed back.
  Qubits qubits_of(const base::Value& target);

 private:
  void play(const base::Value& target, const waveforms::Wave& wave);
  Channel& channel(const base::Value& target);
  // The key of (channel, element...) in key_.
  void target_key(std::string_view channel, std::span<const std::string> elements);
  Channel& text_channel(const base::Value& target, std::size_t hash);
  Channel& channel(std::string_view channel, std::span<const std::string> elements);
  static void play_into(Channel& ch, const waveforms::Wave& wave);
  // Applies a "!capture" (the capture moves in once).
  void add_capture(Capture&& cap);
  // The number of an element in touched_, touched first.
  std::size_t touch_element(const std::string& e);
  // A gate's configured parameters on `qubits`, asked of the configuration
  // once per compile (a mapping, or TypeError naming the gate).
  std::shared_ptr<const base::Dict> configured_params(const std::string& gate, const Qubits& qubits);
  // The same, remembered: a one-element statement by its element's number,
  // any other by the numbers of its elements (which it touches).
  const std::shared_ptr<const base::Dict>& one_element_params(const std::string& gate, const Qubits& qubits,
                                                              std::size_t element);
  const std::shared_ptr<const base::Dict>& elements_params(const std::string& gate, const Qubits& qubits);

  bool record_ = false;
  bool record_expansion_ = false;
  int depth_ = 0;
  std::vector<std::pair<Command, base::Value>> emitted_;
  std::vector<Expanded> expanded_;
  std::vector<Channel> channels_;
  // target -> position in channels_: targets of texts only by their joined
  // texts (text_channels_ numbers them, at_ gives the position), any other
  // target in the dict.
  TextIndex text_channels_;
  std::vector<std::size_t> at_;
  base::Dict channel_index_;
  TextKey key_;  // scratch for the key of a target
  std::vector<Qubits> spare_qubits_;
  std::vector<Params::Overrides> spare_overrides_;
  TextIndex touched_;  // the elements touch() has seen

  std::vector<Capture> captures_;
  std::vector<std::string> notes_;
  std::unordered_set<std::string> noted_;  // the texts of note(), to look up
  std::unordered_map<const void*, std::uint64_t> first_notes_;
  // Positions in captures_ of the bits that are not ("result", int); those
  // are found through measures.
  std::vector<std::size_t> other_bits_;
  TextIndex gate_keys_;  // gate + element names, for statements of several elements
  std::vector<std::shared_ptr<const base::Dict>> gate_memo_;  // their parameters
  // Per gate: its parameters by element number (null: not yet asked), for
  // one-element statements.
  struct GateByElement {
    std::string gate;
    std::vector<std::shared_ptr<const base::Dict>> params;
  };
  std::vector<GateByElement> by_element_;
  std::size_t last_gate_ = 0;
  // qubit -> the capture whose readout hardware it is
  TextIndex hardware_of_;
  std::vector<std::size_t> hardware_at_;
};

// Runs the opaque named by `statement` (((gate, args...), target)) from
// `lib` with `ctx`, its commands applied before it returns. No virtual-Z rule
// applies.
void call_opaque(const base::Value& statement, Ctx& ctx, const Library& lib);

// "c[3]" -> ("c", 3); ValueError for a text that names no indexed bit.
base::Value extract_variable_and_index_if_match(std::string_view text);

// The qubits of a target: a name alone, or a tuple or list of names.
// TypeError for anything else.
Qubits qubits_of(const base::Value& target);

}  // namespace platform::vuzave
