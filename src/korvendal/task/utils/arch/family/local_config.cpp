/*
 * Answers configuration questions from a local store. By default that store is a DictDriver made
 * from a mapping or a shared tree, and `reset` can swap in another snapshot. `note_store` derives
 * the read path from the store. Reads go straight to a DictDriver, through lent values when the
 * store lends them, or else through a materialised query. Channel answers are kept in two
 * AnswerMemo tables that are emptied when the driver's stamp changes. Gate configurations go
 * through the module's shared GateMemo, fronted by a per-adapter table that is valid only for one
 * memo generation.
 */
#include "korvendal/task/utils/arch/family/local_config.hpp"

#include <exception>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/family/mixin_detail.hpp"
#include "korvendal/task/utils/arch/family/question_key.hpp"
#include "platform/razud/stored.hpp"

namespace korvendal::arch::family {

using base::Value;
namespace vz = platform::vuzave;

LocalConfig::LocalConfig(ConfigModule& module, const base::Dict& data, Answers answers)
    : CompileConfigMixin(module),
      store_(std::make_shared<vz::DictDriver>(data)),
      keep_answers_(answers == Answers::Kept) {
  // `note_store` must run after `store_` is set, so that the driver, lending and answer flags
  // describe this store.
  note_store();
}

LocalConfig::LocalConfig(ConfigModule& module, std::shared_ptr<const Value> tree, Answers answers)
    : CompileConfigMixin(module),
      store_(std::make_shared<vz::DictDriver>(std::move(tree))),
      keep_answers_(answers == Answers::Kept) {
  note_store();
}

void LocalConfig::reset(std::shared_ptr<vz::Store> snapshot) {
  store_ = std::move(snapshot);
  note_store();
  // The gate memo belongs to the module, so clearing it drops the gate entries of every adapter
  // that shares the module, not just this one.
  module().gate_memo.clear();
}

void LocalConfig::note_store() {
  // The cast yields null for a store of another kind and for a null store, which turns off the
  // direct-driver path.
  driver_ = dynamic_cast<const vz::DictDriver*>(store_.get());
  // Answers are kept only when they were asked for and the store is a DictDriver; otherwise there
  // is no stamp source.
  answers_from_ = keep_answers_ ? driver_ : nullptr;
  lends_ = store_ && store_->lends();
  answers_hold();
}

// With no source the stamp is 0. Any change from the last stamp seen empties both channel tables.
// It returns true only for a source whose stamp is not 0.
bool LocalConfig::answers_renewed() {
  const std::uint64_t stamp = answers_from_ ? answers_from_->stamp() : 0;
  if (stamp != answers_stamp_) {
    awg_answers_.clear();
    ad_answers_.clear();
    answers_stamp_ = stamp;
  }
  return stamp != 0;
}

const Value& LocalConfig::read(std::string_view key, Value& scratch) {
  if (driver_) {
    const Value* v = driver_->find(key);  // never throws
    return v ? *v : detail::none();
  }
  // Only the lending lookup is guarded here: its errors read as none, while a store that does not
  // lend falls through to `query`.
  try {
    if (lends_) {
      const Value* v = store_->find(key);
      return v ? *v : detail::none();
    }
  } catch (const std::exception&) {
    return detail::none();
  }
  // The materialised value lives in the caller's `scratch`, so the reference is valid only as long
  // as that scratch is.
  scratch = query(key);
  return scratch;
}

const Value& LocalConfig::read_device(std::string_view element, std::string_view kind, const Value* element_entry,
                                      Value& scratch) {
  // The entry was lent by this very store and nothing was written since:
  // element.channel.kind is its member, without walking from the top again.
  if (!element_entry || !lends_) {
    // Without an entry, or with a store that does not lend, the base walk from the top is used.
    return CompileConfigMixin::read_device(element, kind, element_entry, scratch);
  }
  // A missing or non-mapping level at any step gives none rather than an error.
  if (!element_entry->is_dict()) return detail::none();
  const Value* channel = element_entry->as_dict().find_text("channel");
  if (!channel || !channel->is_dict()) return detail::none();
  const Value* device = channel->as_dict().find_text(kind);
  return device ? *device : detail::none();
}

// A task's start tree holds its large values as their wire text
// (platform/razud/stored.hpp): what is asked for is read whole.
Value LocalConfig::query(std::string_view q) {
  // Every std::exception is swallowed, including the missing-store AttributeError, and the call
  // returns a default Value. `get`, by contrast, lets that AttributeError out.
  try {
    if (!store_) throw base::AttributeError("'NoneType' object has no attribute 'query'");
    return platform::razud::wire::materialize(store_->query(q));
  } catch (const std::exception&) {
    return Value();
  }
}

Value LocalConfig::get(std::string_view key, const std::optional<Value>& default_) {
  if (!store_) throw base::AttributeError("'NoneType' object has no attribute 'query'");
  try {
    return platform::razud::wire::materialize(store_->query(key));
  } catch (const base::KeyError&) {
    if (default_) return *default_;
    // With no default, the KeyError goes on to the caller unchanged.
    throw;
  }
}

Value LocalConfig::keys(std::string_view pattern) {
  if (!store_) throw base::AttributeError("'NoneType' object has no attribute 'keys'");
  return store_->keys(pattern);
}

void LocalConfig::update(std::string_view q, Value v, bool) {
  if (!store_) throw base::AttributeError("'NoneType' object has no attribute 'update'");
  // A DictDriver is written through `update_many` with a one-item mapping; the bool argument is
  // not used on either path.
  if (auto* driver = dynamic_cast<vz::DictDriver*>(store_.get())) {
    base::Dict one;
    one.set(Value(q), std::move(v));
    driver->update_many(one);
  } else {
    store_->update(q, std::move(v));
  }
}

// Because this goes through `query`, an unknown line gives a default Value instead of an error.
Value LocalConfig::getReadoutLine(std::string_view name) { return query(name); }

Value LocalConfig::export_() const {
  if (!store_) throw base::AttributeError("'NoneType' object has no attribute 'dct'");
  return platform::razud::wire::materialize(Value(store_->dct()));
}

// Each question's first look is the kept answer placed by its texts' blocks
// (family/answer_memo.hpp); everything else is out of line (`*_missed`), so
// that the first look is a short function of its own.

const std::shared_ptr<const vz::AWGChannelInfo>& LocalConfig::_getAWGChannel(std::string_view name,
                                                                             std::span<const std::string> qubits) {
  // The placed lookup is tried only when `answers_current` allows it; any refusal or miss goes to
  // the out-of-line path.
  if (answers_current()) {
    if (const auto* kept = awg_answers_.find_placed(name, qubits)) return *kept;
  }
  return awg_missed(name, qubits);
}

const std::shared_ptr<const vz::AWGChannelInfo>& LocalConfig::awg_missed(std::string_view name,
                                                                         std::span<const std::string> qubits) {
  // When answers cannot be kept, every call computes afresh and returns the base's own reference.
  if (!answers_hold()) return CompileConfigMixin::_getAWGChannel(name, qubits);
  const std::uint64_t hash = hash_question(name, qubits);
  if (const auto* kept = awg_answers_.find(name, qubits, hash)) return *kept;
  const auto& answer = CompileConfigMixin::_getAWGChannel(name, qubits);
  // `put` returns the kept copy, or the base's answer itself when the table has no room.
  return awg_answers_.put(name, qubits, hash, answer);
}

const std::shared_ptr<const vz::MultADChannel>& LocalConfig::_getADChannel(std::string_view qubit) {
  if (answers_current()) {
    if (const auto* kept = ad_answers_.find_placed(qubit, {})) return *kept;
  }
  return ad_missed(qubit);
}

const std::shared_ptr<const vz::MultADChannel>& LocalConfig::ad_missed(std::string_view qubit) {
  if (!answers_hold()) return CompileConfigMixin::_getADChannel(qubit);
  // AD questions carry no qubits, so the hash is of the name alone; `find` and `put` must be given
  // the same hash.
  const std::uint64_t hash = hash_text(qubit);
  if (const auto* kept = ad_answers_.find(qubit, {}, hash)) return *kept;
  const auto& answer = CompileConfigMixin::_getADChannel(qubit);
  return ad_answers_.put(qubit, {}, hash, answer);
}

const std::shared_ptr<const vz::GateConfig>& LocalConfig::_getGateConfig(std::string_view name,
                                                                        std::span<const std::string> qubits,
                                                                        const Value& type) {
  // A typed request bypasses the per-adapter table, which holds only untyped gates.
  if (!type.is_none()) return gate_missed(name, qubits, type);
  GateMemo& memo = module().gate_memo;
  // Entries held here are used only while the memo's generation matches the one they were taken
  // under.
  if (memo.generation() == gate_generation_) {
    if (GateMemo::Entry* held = gate_entries_.find_placed(name, qubits)) {
      memo.touch(*held);
      return held->record;
    }
  }
  return gate_missed(name, qubits, vz::kNoType);
}

const std::shared_ptr<const vz::GateConfig>& LocalConfig::gate_missed(std::string_view name,
                                                                      std::span<const std::string> qubits,
                                                                      const Value& type) {
  GateMemo& memo = module().gate_memo;
  const auto compute = [&] { return gate_config(name, qubits, type); };
  if (!type.is_none()) {
    // Typed results are not kept per adapter: `gate_found_` holds the entry alive, so the returned
    // reference lasts until the next time it is overwritten.
    gate_found_ = memo.get_or_compute(GateKey(serial(), name, qubits, type), compute).entry;
    return gate_found_->record;
  }

  const std::uint64_t hash = hash_question(name, qubits);
  if (memo.generation() == gate_generation_) {
    if (const auto* held = gate_entries_.find(name, qubits, hash)) {
      memo.touch(**held);
      return (*held)->record;
    }
  }
  GateMemo::Found found = memo.get_or_compute(GateKey(serial(), name, qubits, type), compute);
  // A new generation empties the per-adapter table before anything is stored, so entries from an
  // older generation are never returned.
  if (found.generation != gate_generation_) {
    gate_entries_.clear();
    gate_generation_ = found.generation;
  }
  // Held only while the memo keeps it (a memo without room keeps nothing).
  if (found.generation == 0) {
    // Here only `gate_found_` holds the entry, and the next miss of this kind replaces it.
    gate_found_ = std::move(found.entry);
    return gate_found_->record;
  }
  // The table keeps the shared entry pointer itself, so a later hit returns the same record the
  // memo holds.
  return gate_entries_.put(name, qubits, hash, std::move(found.entry))->record;
}

}  // namespace korvendal::arch::family
