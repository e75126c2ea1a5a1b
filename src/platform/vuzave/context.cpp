/*
 * Carries the state a gate library changes while a circuit compiles: per-element times and phases,
 * biases, waveform channels keyed by target and classical-bit captures, together with the
 * parameter lookup a running gate reads. Each command has a direct method and a generic path
 * through `emit`. With `record_` set, the direct methods route through `emit`, which appends the
 * command to `emitted_` and then still applies it. Text targets are known by a length-prefixed key
 * of their texts, so a channel reached by name and elements and one reached by an equal tuple
 * value are the same channel. `call_opaque` parses a statement and hands it to `run_opaque`, which
 * points `params` at the memoised gate calibration, runs the gate and restores the caller's
 * `params` and depth afterwards.
 */
#include "platform/vuzave/context.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "platform/vuzave/statement.hpp"

namespace platform::vuzave {

namespace {

using base::Value;
namespace wf = platform::waveforms;

// Merges several lambdas into one visitor for `std::visit`; the deduction guide below lets it be
// built straight from a brace list of lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Renders the qubits as a tuple, e.g. `('Q0', 'Q1')`, for error messages.
std::string qubits_repr(const Qubits& qubits) {
  base::Tuple t;
  for (const auto& q : qubits) t.emplace_back(q);
  return base::repr(Value(std::move(t)));
}

// The returned reference points into `target`, so it is valid only while `target` lives.
const std::string& element_of(const Value& target, const char* command) {
  if (!target.is_text())
    throw base::TypeError(std::string(command) + " targets an element name, not " + base::repr(target));
  return target.as_text();
}

// Any real-like value is accepted and converted to `double`; anything else raises a `TypeError`
// naming the command.
double number_of(const Value& v, const char* command) {
  if (!v.is_real_like())
    throw base::TypeError(std::string(command) + " needs a number, not " + v.type_name() + " " + base::repr(v));
  return v.to_real();
}

// The elements of a channel target (channel key, element...).
const base::List& channel_target(const Value& target, const char* command) {
  // Only the shape is checked: a non-empty tuple whose first item is text. The element items are
  // checked by the caller where it reads them.
  if (!target.is_tuple() || target.items().empty() || !target.items().front().is_text())
    throw base::TypeError(std::string(command) + " targets (channel key, element...), not " + base::repr(target));
  return target.items();
}

}  // namespace

// ---- commands

const char* command_name(const Command& c) {
  // Indexed by the variant's alternative index, so the order of this table must match the order of
  // `Command`'s alternatives.
  static const char* const names[] = {"!play", "!add_time", "!set_time", "!set_phase",
                                      "!add_phase", "!set_bias", "!capture"};
  return names[c.index()];
}

// Produces `((name, payload), target)`; a bias payload is the tuple `(bias, edge, buffer)`.
std::string repr(const Command& c, const Value& target) {
  std::string out = "((";
  base::repr_text_to(out, command_name(c));
  out += ", ";
  std::visit(Overloaded{
                 [&](const Play& p) { out += p.wave.repr(); },
                 [&](const AddTime& a) { base::repr_to(out, a.span); },
                 [&](const SetTime& s) { base::repr_to(out, s.time); },
                 [&](const SetPhase& s) { base::repr_to(out, s.phase); },
                 [&](const AddPhase& a) { base::repr_to(out, a.phase); },
                 [&](const SetBias& b) { base::repr_to(out, base::tuple({b.bias, b.edge, b.buffer})); },
                 [&](const CaptureCommand& c) { out += c.capture.repr(); },
             },
             c);
  out += "), ";
  base::repr_to(out, target);
  out += ')';
  return out;
}

// ---- parameters

const Value* Params::find(std::string_view key) const {
  // Overrides are scanned newest first, so the last override of a key wins over earlier ones and
  // over the configured entry.
  for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it)
    if (same_text(it->first, key)) return &it->second;
  // With no configured mapping, an unmatched key has no value at all.
  if (!configured_) return nullptr;
  // A text key equals text keys only: a few entries are compared in place.
  if (configured_->size() <= 16) {
    for (const auto& [k, v] : *configured_) {
      const auto* text = std::get_if<std::string>(&k.storage());
      if (text && same_text(*text, key)) return &v;
    }
    return nullptr;
  }
  // A large mapping uses its own lookup, which needs the key built as a `Value`.
  return configured_->find(Value(key));
}

// Resolves several keys in one pass over the overrides and one over the configured mapping. `out`
// needs at least `keys.size()` slots, and a slot left null means the key has no value.
void Params::find_each(std::span<const std::string_view> keys, std::span<const Value*> out) const {
  const std::size_t n = keys.size();
  // `left` counts the keys still unresolved, so both passes can stop as soon as it reaches zero.
  std::size_t left = n;
  for (std::size_t k = 0; k < n; ++k) out[k] = nullptr;
  // The last override of a key is the one in force.
  for (auto it = overrides_.rbegin(); it != overrides_.rend() && left != 0; ++it) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!out[k] && same_text(it->first, keys[k])) {
        out[k] = &it->second;
        --left;
        break;
      }
    }
  }
  // Nothing is left to find once every key is resolved or there is no configured mapping.
  if (left == 0 || !configured_) return;
  // A large mapping is asked per key instead of being walked entry by entry.
  if (configured_->size() > 16) {
    for (std::size_t k = 0; k < n; ++k)
      if (!out[k]) out[k] = configured_->find(Value(keys[k]));
    return;
  }
  // A mapping's keys are distinct: each entry answers one key at most.
  for (const auto& [key, value] : *configured_) {
    const auto* text = std::get_if<std::string>(&key.storage());
    if (!text) continue;
    for (std::size_t k = 0; k < n; ++k) {
      if (!out[k] && same_text(*text, keys[k])) {
        out[k] = &value;
        // Stop walking the mapping once the last unresolved key is found.
        if (--left == 0) return;
        break;
      }
    }
  }
}

// The merged parameters: configured entries first, then the overrides in order, so a later
// override replaces an earlier one and the configured value. `room` reserves extra slots for
// entries the caller will add.
base::Dict Params::values(std::size_t room) const {
  base::Dict out;
  out.reserve((configured_ ? configured_->size() : 0) + overrides_.size() + room);
  if (configured_) out = *configured_;  // into the room reserved
  for (const auto& [name, value] : overrides_) out.set_text(name, value);
  return out;
}

// Raises a `KeyError` naming the gate, its qubits and the missing key.
const Value& Params::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw base::KeyError("gate " + base::repr_text(gate()) + " on " + qubits_repr(qubits_) + " has no parameter " +
                       base::repr_text(key));
}

// Returns a copy, either of the value found or of `fallback`.
Value Params::get(std::string_view key, const Value& fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

// Always raises; the message is the quoted element name.
void missing_element(std::string_view name) { throw base::KeyError(base::repr_text(name)); }

// ---- context

namespace {


// Builds the channel target `(channel, element...)`, e.g. `('RF', 'Q0')` for channel `RF` on
// element `Q0`.
Value target_of(std::string_view channel, std::span<const std::string> elements) {
  base::Tuple t;
  t.reserve(elements.size() + 1);
  t.emplace_back(channel);
  for (const auto& e : elements) t.emplace_back(e);
  return Value(std::move(t));
}

}  // namespace

// Only a reference is kept, so the configuration must outlive the context.
Ctx::Ctx(CompileConfig& config) : cfg(config) {}

// Returns the element's number in `touched_`. On first touch it seeds time 0, phase 0 and a
// four-zero extended phase. `one_element_params` uses the number as an index.
std::size_t Ctx::touch_element(const std::string& e) {
  // The tables never lose an element: one touched before is in all three.
  const std::size_t h = name_hash(e);
  const auto [number, fresh] = touched_.insert(e, h);
  if (fresh) {
    time.ensure(e, h, 0.0);
    phases.ensure(e, h, 0.0);
    phases_ext.ensure(e, h, {0.0, 0.0, 0.0, 0.0});
  }
  return number;
}

void Ctx::touch(const Qubits& elements) {
  for (const auto& e : elements) touch_element(e);
}

// Returns false for a non-tuple or a tuple with any non-text item; `key` may then hold a partial
// prefix and must not be used.
bool Biases::key_of(const Value& target, TextKey& key) {
  // Texts equal texts only, so a target of texts is known by its texts.
  key.clear();
  const auto* t = std::get_if<base::Tuple>(&target.storage());
  if (!t) return false;
  for (const auto& item : *t) {
    const auto* text = std::get_if<std::string>(&item.storage());
    if (!text) return false;
    key.add(*text);
  }
  return true;
}

// Text targets go through the key index and `at_` to a slot of `values_`. Any other target is
// looked up in `others_`, which stores its slot number as an integer value.
const Value* Biases::find(const Value& target) const {
  TextKey key;
  if (key_of(target, key)) {
    const std::size_t n = keys_.find(key.view());
    return n == TextIndex::npos ? nullptr : &values_[at_[n]];
  }
  const Value* at = others_.find(target);
  return at ? &values_[static_cast<std::size_t>(at->as_int())] : nullptr;
}

// Raises a `KeyError` carrying the target's repr when no bias is held.
const Value& Biases::at(const Value& target) const {
  if (const Value* v = find(target)) return *v;
  throw base::KeyError(target.repr());
}

// Three paths. A text target's value is replaced or added under its key. A known other target's
// slot is overwritten. A new other target records its slot number in `others_`, marks the slot
// `kNotText` and keeps the target for `items()`.
void Biases::set(const Value& target, Value value) {
  TextKey key;
  if (key_of(target, key)) {
    const std::size_t hash = text_hash(key.view());
    if (Value* old = find(key.view(), hash)) {
      *old = std::move(value);
    } else {
      add(key.view(), hash, std::move(value));
    }
    return;
  }
  if (const Value* at = others_.find(target)) {
    values_[static_cast<std::size_t>(at->as_int())] = std::move(value);
    return;
  }
  // The slot number is taken before the push, so it is the index the value lands at.
  others_.set(target, Value(static_cast<std::int64_t>(values_.size())));
  values_.push_back(std::move(value));
  key_at_.push_back(kNotText);
  others_targets_.push_back(target);
}

// The caller must have found the key absent. `at_` is indexed by the key's number and grows by one
// per call, so it only lines up when each key gets a fresh number.
void Biases::add(std::string_view key, std::size_t hash, Value value) {
  values_.push_back(std::move(value));
  key_at_.push_back(keys_.insert(key, hash).first);
  at_.push_back(values_.size() - 1);
}

// Rebuilt into `items_` on each call, so the returned reference holds only until the next call.
// Slots come in insertion order. Other targets are taken from `others_targets_` in turn, which
// works because `set` appends to it together with each `kNotText` slot.
const std::vector<std::pair<Value, Value>>& Biases::items() const {
  items_.clear();
  items_.reserve(values_.size());
  std::size_t other = 0;
  for (std::size_t k = 0; k < values_.size(); ++k) {
    if (key_at_[k] == kNotText) {
      items_.emplace_back(others_targets_[other++], values_[k]);
      continue;
    }
    // The key is the target's texts, each led by its length.
    const std::string_view key = keys_.text_of(key_at_[k]);
    base::Tuple target;
    for (std::size_t at = 0; at < key.size();) {
      std::uint32_t n;
      // Each text is led by a four-byte length in native byte order, e.g. `('RF', 'Q0')` is stored
      // as length 2, `RF`, length 2, `Q0`.
      std::memcpy(&n, key.data() + at, 4);
      target.emplace_back(std::string(key.substr(at + 4, n)));
      at += 4 + n;
    }
    items_.emplace_back(Value(std::move(target)), values_[k]);
  }
  return items_;
}

// Builds `key_` in the same layout `key_of` builds from a tuple target, so channels and biases
// reached either way share entries.
void Ctx::target_key(std::string_view channel, std::span<const std::string> elements) {
  key_.clear();
  key_.add(channel);
  for (const auto& e : elements) key_.add(e);
}

// Hands out every channel and resets all channel indices, so the next lookup starts from an empty
// set; biases, times and phases are left as they are.
std::vector<Ctx::Channel> Ctx::take_channels() {
  std::vector<Channel> out = std::move(channels_);
  // A moved-from vector has no guaranteed contents; clearing it gives a known empty state.
  channels_.clear();
  text_channels_ = TextIndex();
  at_.clear();
  channel_index_.clear();
  return out;
}

// Precondition: `key_` already holds this target's key and `hash` is its hash. A fresh key gets a
// new channel with an empty stack and `played` false, and `at_` maps the key's number to that
// channel's index.
Ctx::Channel& Ctx::text_channel(const Value& target, std::size_t hash) {
  const auto [number, fresh] = text_channels_.insert(key_.view(), hash);
  if (!fresh) return channels_[at_[number]];
  at_.push_back(channels_.size());
  if (channels_.empty()) channels_.reserve(64);
  channels_.push_back(Channel{target, wf::stack(), false});
  return channels_.back();
}

// Text targets use the key path; others use `channel_index_`, which stores the channel's index as
// an integer value.
Ctx::Channel& Ctx::channel(const Value& target) {
  if (Biases::key_of(target, key_)) return text_channel(target, text_hash(key_.view()));
  if (const Value* found = channel_index_.find(target)) return channels_[static_cast<std::size_t>(found->as_int())];
  channel_index_.set(target, Value(static_cast<std::int64_t>(channels_.size())));
  channels_.push_back(Channel{target, wf::stack(), false});
  return channels_.back();
}

// The bias held for `(channel, element)`, as `set_bias` stored it, or a `KeyError` with the
// target's repr.
const Value& Ctx::bias(std::string_view channel, const std::string& element) {
  const std::span<const std::string> elements(&element, 1);
  target_key(channel, elements);
  if (const Value* v = biases.find(key_.view(), text_hash(key_.view()))) return *v;
  throw base::KeyError(target_of(channel, elements).repr());
}

// The channel already exists at this point, so an empty play leaves it in place with `played`
// still false.
void Ctx::play_into(Channel& ch, const wf::Wave& wave) {
  if (wave->support().empty()) return;  // an empty play names the target and adds nothing
  ch.stack->add(wave);
  ch.played = true;
}

void Ctx::play(const Value& target, const wf::Wave& wave) { play_into(channel(target), wave); }


// Like `text_channel`, but the target value is built only when the channel is new.
Ctx::Channel& Ctx::channel(std::string_view name, std::span<const std::string> elements) {
  target_key(name, elements);
  const auto [number, fresh] = text_channels_.insert(key_.view());
  if (fresh) {
    at_.push_back(channels_.size());
    if (channels_.empty()) channels_.reserve(64);
    channels_.push_back(Channel{target_of(name, elements), wf::stack(), false});
  }
  return channels_[at_[number]];
}

// In record mode `emit` records the play and then applies it through the tuple-target path.
void Ctx::play(std::string_view channel, std::span<const std::string> elements, const wf::Wave& wave) {
  if (record_) {
    emit(Play{wave}, target_of(channel, elements));
    return;
  }
  play_into(this->channel(channel, elements), wave);
}

// Outside record mode this only creates the channel and adds no wave.
void Ctx::play_zero(std::string_view channel, const std::string& element) {
  if (record_) {
    emit(Play{wf::zero()}, target_of(channel, std::span<const std::string>(&element, 1)));
    return;
  }
  this->channel(channel, std::span<const std::string>(&element, 1));
}

// `span` must be real-like; otherwise a `TypeError` names `!add_time`.
void Ctx::add_time(const std::string& element, const Value& span) {
  if (record_) {
    emit(AddTime{span}, Value(element));
    return;
  }
  const double v = number_of(span, "!add_time");
  time.at(element) += v;
}

// The `double` form wraps `t` into a value only for recording.
void Ctx::set_time(const std::string& element, double t) {
  if (record_) {
    emit(SetTime{Value(t)}, Value(element));
    return;
  }
  time.set(element, t);
}

void Ctx::set_time(const std::string& element, const Value& t) {
  if (record_) {
    emit(SetTime{t}, Value(element));
    return;
  }
  time.set(element, number_of(t, "!set_time"));
}

// Plays a step of size new bias minus previous bias. The previous bias is the first item of the
// held tuple, the held value itself, or 0 when none is held. The step starts at the latest time of
// the elements: previous 0.1, new 0.3 and element times 10e-9 and 20e-9 give a 0.2 step at 20e-9.
// It then stores `(bias, edge, buffer)`.
void Ctx::set_bias(std::string_view channel, std::span<const std::string> elements, const Value& bias,
                   const Value& edge, const Value& buffer) {
  if (record_) {
    emit(SetBias{bias, edge, buffer}, target_of(channel, elements));
    return;
  }
  // As the "!set_bias" command, with the target made only where a new
  // channel keeps it.
  target_key(channel, elements);
  const std::size_t hash = text_hash(key_.view());
  Value* old = biases.find(key_.view(), hash);
  Value previous(0);
  if (old) previous = old->is_tuple() && !old->items().empty() ? old->items().front() : *old;
  const Value change = base::numeric::sub(bias, previous);
  // With no elements there is no latest time to start the step at.
  if (elements.empty()) throw base::ValueError("max() arg is an empty sequence");
  // Starting from minus infinity lets the first element's time always win the max.
  double latest = -std::numeric_limits<double>::infinity();
  for (const auto& e : elements) latest = std::max(latest, time.at(e));
  const wf::Wave step = (change * wf::step(edge)) >> Value(latest);
  // The tuple is built only where the held value cannot be updated in place.
  auto stored = [&] {
    base::Tuple t;
    t.reserve(3);
    t.push_back(bias);
    t.push_back(edge);
    t.push_back(buffer);
    return Value(std::move(t));
  };
  if (old) {
    // A held tuple of three plain numbers (nothing to alias the new values
    // but its own items) takes the new ones in place.
    auto* held = std::get_if<base::Tuple>(&old->storage());
    auto plain = [](const Value& v) { return v.is_real_like() || v.is_none(); };
    // If a new value lives inside the held tuple, assigning item by item could overwrite it before
    // it is read, so the tuple is rebuilt instead.
    auto inside = [&](const Value& v) { return &v >= held->data() && &v < held->data() + held->size(); };
    if (held && held->size() == 3 && plain((*held)[0]) && plain((*held)[1]) && plain((*held)[2]) &&
        !inside(bias) && !inside(edge) && !inside(buffer)) {
      (*held)[0] = bias;
      (*held)[1] = edge;
      (*held)[2] = buffer;
    } else {
      *old = stored();
    }
  } else {
    biases.add(key_.view(), hash, stored());
  }
  // The channel's target value is built only when the channel is new.
  const auto [number, fresh] = text_channels_.insert(key_.view(), hash);
  if (fresh) {
    at_.push_back(channels_.size());
    if (channels_.empty()) channels_.reserve(64);
    channels_.push_back(Channel{target_of(channel, elements), wf::stack(), false});
  }
  play_into(channels_[at_[number]], step);
}

// The phase moves in `phases` and in slot 1 of the extended phase, which is seeded with zeros when
// absent.
void Ctx::add_phase(const std::string& qubit, const Value& phase) {
  if (record_) {
    emit(AddPhase{phase}, Value(qubit));
    return;
  }
  const double v = number_of(phase, "!add_phase");
  const std::size_t h = name_hash(qubit);
  phases.at(qubit) += v;
  phases_ext.ensure(qubit, h, {0.0, 0.0, 0.0, 0.0})[1] += v;
}

// `ensure` creates the entry with `v` when absent; the assignment covers an existing entry.
void Ctx::set_phase(const std::string& qubit, const Value& phase) {
  if (record_) {
    emit(SetPhase{phase}, Value(qubit));
    return;
  }
  const double v = number_of(phase, "!set_phase");
  const std::size_t h = name_hash(qubit);
  phases.ensure(qubit, h, v) = v;
  phases_ext.ensure(qubit, h, {0.0, 0.0, 0.0, 0.0})[1] = v;
}

void Ctx::emit(Command command, const Value& target) {
  // The record is a copy taken before the command is applied, so the capture branch can move its
  // capture out without emptying the record.
  if (record_) emitted_.emplace_back(command, target);
  std::visit(Overloaded{
                 [&](Play& p) {
                   // Called only to check the target's shape; the element list is not needed for a
                   // play.
                   channel_target(target, "!play");
                   play(target, p.wave);
                 },
                 [&](AddTime& a) { time.at(element_of(target, "!add_time")) += number_of(a.span, "!add_time"); },
                 [&](SetTime& s) { time.set(element_of(target, "!set_time"), number_of(s.time, "!set_time")); },
                 [&](SetPhase& s) {
                   const std::string& q = element_of(target, "!set_phase");
                   const double v = number_of(s.phase, "!set_phase");
                   phases.set(q, v);
                   phases_ext.ensure(q, {0.0, 0.0, 0.0, 0.0})[1] = v;
                 },
                 [&](AddPhase& a) {
                   const std::string& q = element_of(target, "!add_phase");
                   const double v = number_of(a.phase, "!add_phase");
                   phases.at(q) += v;
                   phases_ext.ensure(q, {0.0, 0.0, 0.0, 0.0})[1] += v;
                 },
                 [&](SetBias& b) {
                   // As `set_bias`, but the elements are the target's items after the channel key.
                   // Non-text targets use the bias map's other-target slots and `channel_index_`.
                   const auto& items = channel_target(target, "!set_bias");
                   // A target of texts is known by its key, for the bias and for the channel.
                   const bool texts = Biases::key_of(target, key_);
                   // The hash is unused for a non-text target, so 0 stands there.
                   const std::size_t hash = texts ? text_hash(key_.view()) : 0;
                   Value previous(0);
                   Value* old = texts ? biases.find(key_.view(), hash) : biases.find(target);
                   if (old) previous = old->is_tuple() && !old->items().empty() ? old->items().front() : *old;
                   const Value change = base::numeric::sub(b.bias, previous);
                   // A target holding only the channel key names no elements to take a time from.
                   if (items.size() < 2) throw base::ValueError("max() arg is an empty sequence");
                   double latest = -std::numeric_limits<double>::infinity();
                   for (std::size_t k = 1; k < items.size(); ++k)
                     latest = std::max(latest, time.at(element_of(items[k], "!set_bias")));
                   const wf::Wave step = (change * wf::step(b.edge)) >> Value(latest);
                   Value stored = base::tuple({b.bias, b.edge, b.buffer});
                   // Unlike `set_bias`, a held value is always replaced whole.
                   if (old) {
                     *old = std::move(stored);
                   } else if (texts) {
                     biases.add(key_.view(), hash, std::move(stored));
                   } else {
                     biases.set(target, std::move(stored));
                   }
                   // `key_` still holds this target's key from `key_of`, as `text_channel`
                   // requires.
                   play_into(texts ? text_channel(target, hash) : channel(target), step);
                 },
                 [&](CaptureCommand& c) { add_capture(std::move(c.capture)); },
             },
             command);
}

// In record mode the capture travels inside the command and is applied by `emit`.
void Ctx::capture(Capture cap) {
  if (record_) {
    // The bit is copied first because `cap` is moved from on the next line.
    const Value bit = cap.cbit;
    emit(CaptureCommand{std::move(cap)}, bit);
    return;
  }
  add_capture(std::move(cap));
}

// Rejects a classical bit captured twice, naming both qubits. Bits of the form `("result", int)`
// are indexed by their integer in `measures.index_`; other bits are listed in `other_bits_` and
// compared one by one.
void Ctx::add_capture(Capture&& cap) {
  const Value& bit = cap.cbit;
  const bool result = bit.is_tuple() && bit.items().size() == 2 && bit.items()[0].is_text() &&
                      bit.items()[0].as_text() == "result" && bit.items()[1].is_int();
  auto twice = [&](const Capture& other) {
    throw base::ValueError("classical bit " + base::repr(cap.cbit) + " is captured twice: by " +
                           base::repr_text(other.qubit) + " and by " + base::repr_text(cap.qubit));
  };
  if (result) {
    // An equal bit is the earlier ("result", int) of the same index or one of the others.
    if (auto it = measures.index_.find(bit.items()[1].as_int()); it != measures.index_.end())
      twice(captures_[it->second]);
    for (std::size_t at : other_bits_)
      if (captures_[at].cbit == bit) twice(captures_[at]);
  } else {
    for (const auto& other : captures_)
      if (other.cbit == bit) twice(other);
  }
  // Every stored capture starts with a shift of 0.
  cap.shift = 0.0;
  // The readout hardware, asked once per qubit: later captures share the first one's.
  const std::size_t known = hardware_of_.find(cap.qubit);
  if (known != TextIndex::npos) {
    // `hardware_at_` maps the qubit's number to its first capture, whose hardware pointer is
    // shared.
    cap.hardware = captures_[hardware_at_[known]].hardware;
  } else {
    cap.hardware = cfg._getADChannel(cap.qubit);
  }
  // The index is taken before the push, so it is the new capture's position.
  if (result) measures.index_[bit.items()[1].as_int()] = captures_.size();
  if (!result) other_bits_.push_back(captures_.size());
  if (captures_.empty()) captures_.reserve(32);
  captures_.push_back(std::move(cap));
  // Only a qubit's first capture is registered, so `hardware_at_` grows in step with the numbers
  // `hardware_of_` hands out.
  if (known == TextIndex::npos) {
    hardware_of_.insert(captures_.back().qubit);
    hardware_at_.push_back(captures_.size() - 1);
  }
}

// Each distinct text is kept once, in first-seen order.
void Ctx::note(std::string text) {
  if (noted_.insert(text).second) notes_.push_back(std::move(text));
}

// Per source, returns the bits of `what` not asked before and marks them asked: asked `0b0101` and
// what `0b0110` return `0b0010` and leave asked `0b0111`.
std::uint64_t Ctx::first_notes(const void* source, std::uint64_t what) {
  std::uint64_t& asked = first_notes_[source];
  const std::uint64_t fresh = what & ~asked;
  asked |= what;
  return fresh;
}

// Memoised per gate name, then per element number. `last_gate_` remembers the gate found last, so
// repeated statements of the same gate skip the scan, and a gate seen for the first time is
// appended. A null slot means not fetched yet. The returned reference points into the memo and may
// move when later calls grow it.
const std::shared_ptr<const base::Dict>& Ctx::one_element_params(const std::string& gate, const Qubits& qubits,
                                                                 std::size_t element) {
  if (last_gate_ >= by_element_.size() || !same_text(by_element_[last_gate_].gate, gate)) {
    std::size_t k = 0;
    while (k < by_element_.size() && !same_text(by_element_[k].gate, gate)) ++k;
    if (k == by_element_.size()) by_element_.push_back(GateByElement{gate, {}});
    last_gate_ = k;
  }
  auto& params = by_element_[last_gate_].params;
  if (element < params.size() && params[element]) return params[element];
  auto found = configured_params(gate, qubits);
  // Resizing fills the new slots with null pointers.
  if (element >= params.size()) params.resize(element + 1);
  params[element] = std::move(found);
  return params[element];
}

const std::shared_ptr<const base::Dict>& Ctx::elements_params(const std::string& gate, const Qubits& qubits) {
  // Known by the gate and its elements' names: a statement met before
  // touched its elements then, and the tables never lose one.
  key_.clear();
  key_.add(gate);
  for (const auto& e : qubits) key_.add(e);
  const std::size_t hash = text_hash(key_.view());
  // A hit returns the memoised pointer without asking the configuration again.
  if (const std::size_t known = gate_keys_.find(key_.view(), hash); known != TextIndex::npos) return gate_memo_[known];
  for (const auto& e : qubits) touch_element(e);
  auto found = configured_params(gate, qubits);
  gate_keys_.insert(key_.view(), hash);
  gate_memo_.push_back(std::move(found));
  return gate_memo_.back();
}

// A null record gives one shared empty mapping. Parameters that are not a mapping raise a
// `TypeError`. Otherwise the result shares ownership of the whole record while pointing at its
// parameter mapping, so the mapping lives as long as any holder.
std::shared_ptr<const base::Dict> Ctx::configured_params(const std::string& gate, const Qubits& qubits) {
  auto config = cfg._getGateConfig(gate, qubits);
  if (!config) {
    static const auto none = std::make_shared<const base::Dict>();
    return none;
  }
  if (!config->params.is_dict())
    throw base::TypeError("parameters of gate " + base::repr_text(gate) + " on " + qubits_repr(qubits) +
                          " must be a mapping, not " + config->params.type_name());
  const base::Dict* params = &config->params.as_dict();
  return std::shared_ptr<const base::Dict>(std::move(config), params);  // shares the record
}

// Runs one opaque gate with `params` pointed at this statement. The caller's `params` and depth
// are put back when the scope ends, whether the gate returns or throws.
void Ctx::run_opaque(const Entry& entry, Qubits qubits, Args args, const Value& statement) {
  // A statement finds its gate's parameters by the numbers of its elements.
  const std::shared_ptr<const base::Dict>& configured =
      qubits.size() == 1 ? one_element_params(entry.name, qubits, touch_element(qubits.front()))
                         : elements_params(entry.name, qubits);
  struct Restore {
    Ctx& ctx;
    Params saved;
    ~Restore() {
      try {  // the memory of the qubits and overrides serves the next statement
        // Each pool keeps at most 16 spare vectors, and any failure while pooling is swallowed,
        // because the destructor must not throw.
        if (ctx.params.qubits_.capacity() != 0 && ctx.spare_qubits_.size() < 16)
          ctx.spare_qubits_.push_back(std::move(ctx.params.qubits_));
        if (ctx.params.overrides_.capacity() != 0 && ctx.spare_overrides_.size() < 16)
          ctx.spare_overrides_.push_back(std::move(ctx.params.overrides_));
      } catch (...) {
      }
      // The caller's parameters come back only after their buffers have been moved to the pools.
      ctx.params = std::move(saved);
      --ctx.depth_;
    }
  } restore{*this, std::move(params)};
  // The statement's parameters, set member by member in the object left.
  params.name_ = &entry.name;
  params.gate_.clear();
  params.qubits_ = std::move(qubits);
  params.configured_ = configured;
  params.overrides_.clear();
  if (!overrides.empty()) {
    if (!spare_overrides_.empty()) {
      // A pooled vector lends its capacity; the copy-assignment below keeps that capacity where it
      // is large enough.
      params.overrides_ = std::move(spare_overrides_.back());
      spare_overrides_.pop_back();
    }
    params.overrides_ = overrides;
  }
  // The expansion records the depth before the increment, so a top-level statement is at depth 0
  // and statements run inside its gate are at depth 1.
  if (record_expansion_) expanded_.push_back(Expanded{statement, depth_});
  ++depth_;
  entry.opaque(*this, params.qubits(), args);
}

namespace {

// A text target gives one element, and a sequence of texts gives its elements in order; anything
// else raises a `TypeError`. Names are appended to `out`.
void fill_qubits(const Value& target, Qubits& out) {
  if (target.is_text()) {
    out.push_back(target.as_text());
    return;
  }
  if (!target.is_sequence())
    throw base::TypeError("a target is an element name or a tuple of names, not " + base::repr(target));
  out.reserve(target.items().size());
  for (const auto& q : target.items()) {
    if (!q.is_text()) throw base::TypeError("a target names elements by text, not " + base::repr(target));
    out.push_back(q.as_text());
  }
}

}  // namespace

// Reuses a pooled vector, cleared but keeping its capacity, when one is spare.
Qubits Ctx::qubits_of(const Value& target) {
  Qubits out;
  if (!spare_qubits_.empty()) {
    out = std::move(spare_qubits_.back());
    spare_qubits_.pop_back();
    out.clear();
  }
  fill_qubits(target, out);
  return out;
}

// ---- free functions

Qubits qubits_of(const Value& target) {
  Qubits out;
  fill_qubits(target, out);
  return out;
}

// Splits the statement and looks its gate up, raising a `KeyError` for an unknown gate and a
// `TypeError` for a decomposition. The caller's overrides are saved and restored at scope exit, so
// a `with` clause applies only to this statement.
void call_opaque(const Value& statement, Ctx& ctx, const Library& lib) {
  const auto [instruction, target] = statement_parts(statement);
  const InstructionView ins = view_instruction(*instruction);
  const Entry* entry = lib.find(*ins.gate);
  if (!entry) throw base::KeyError("unknown gate " + base::repr_text(*ins.gate));
  if (entry->kind != Entry::Kind::Opaque)
    throw base::TypeError("call_opaque() needs an opaque, and " + base::repr_text(*ins.gate) + " is a decomposition");
  Completed completed;
  const Args args = completed.of(*entry, ins.args);
  struct Restore {
    Ctx& ctx;
    std::vector<std::pair<std::string, Value>> saved;
    ~Restore() { ctx.overrides = std::move(saved); }
  } restore{ctx, ctx.overrides};
  if (ins.with) merge_with_clause(ctx.overrides, *ins.with);
  ctx.run_opaque(*entry, ctx.qubits_of(*target), args, statement);
}

// Accepts an identifier followed by bracketed decimal digits, e.g. `c[3]` gives `('c', 3)`;
// anything else raises a `ValueError`.
Value extract_variable_and_index_if_match(std::string_view text) {
  // Declared to return a value so that `return fail()` type-checks, though it always throws.
  auto fail = [&]() -> Value {
    throw base::ValueError(base::repr_text(text) + " names no classical bit such as 'c[3]'");
  };
  std::size_t k = 0;
  // The name must start with a letter or an underscore.
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return fail();
  while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
  const std::string_view name = text.substr(0, k);
  // A `[` must follow the name and `]` must end the text; anything else between them is then
  // rejected as a non-digit.
  if (k >= text.size() || text[k] != '[' || text.back() != ']') return fail();
  const std::string_view digits = text.substr(k + 1, text.size() - k - 2);
  // At most 18 digits keep `index * 10 + digit` below the 64-bit integer limit.
  if (digits.empty() || digits.size() > 18) return fail();
  std::int64_t index = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail();
    index = index * 10 + (c - '0');
  }
  return base::tuple({Value(name), Value(index)});
}

}  // namespace platform::vuzave
