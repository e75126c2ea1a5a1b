// The local configuration adapter (`RazudLocalConfig` of every
// architecture): the compiler's configuration over a store of the tree that
// the adapter holds itself, never a connection.
//
// Construction deep-copies the tree into a new DictDriver: the adapter owns
// that copy, so later changes on either side do not reach the other. Over a
// shared tree that nobody changes, the copy waits for the adapter's first
// write.
// `reset(store)` makes the given store the adapter's own (shared, not copied)
// and empties the gate memo of the adapter's architecture (only that one).
//
//   query(q)            the store's value, or none on any error (a missing
//                       key, a failing store);
//   get(key, default_)  the store's value; a KeyError gives `default_` when
//                       one is given (none included), else reaches the
//                       caller; every other error reaches the caller;
//   keys(pattern)       the store's listing (platform/vuzave/namespace.hpp);
//   update(q, v, cache) one value written (`cache` changes nothing); the gate
//                       memo is not touched, so a memoised configuration
//                       stays as it was until `reset`;
//   export_()           a deep copy of the store's tree.
// Element lookups answer `query` of the bare name; `getReadoutLine` is
// `getReadout` without a warning. `_getGateConfig` answers from the
// architecture's gate memo (family/module.hpp): a hit is the very record
// handed out before; a failure stores nothing. The adapter holds the memo's
// entries of the questions it asked (without a type), and answers such a
// question again from the entry, without the memo's lock, for as long as the
// memo has dropped nothing since.
//
// A question asked again (from any buffers: only its texts count) is looked
// up first by its texts held as three 16-byte blocks, without hashing them
// (family/answer_memo.hpp, family/question_key.hpp); what that first look
// does not find goes the hashed way. The first looks call nothing, and a
// gate question's first look finds the memo entry itself.
//
// Every answer is a shared read-only record: a kept answer is handed out
// as it is kept, never copied.
//
// The tree is read in place: an answer is copied out of it once, into the
// record that the adapter hands out.
//
// The adapters of the architectures (family/adapters.hpp) also keep their
// answers to the channel questions (`_getAWGChannel`, `_getADChannel`) for as
// long as their store is a DictDriver whose tree has not changed since
// (`Store::stamp`): an answer depends only on that tree and on the fold memo,
// whose entries never change once made, so a question asked again is
// answered as it was, without reading the tree. A write to the store (through
// the adapter or not) or another store drops them; a failed question keeps
// nothing. The gate memo is not concerned: it stays as it is until `reset`.
// Like the fold memo, the kept answers are the adapter's own: one thread asks
// an adapter at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/family/answer_memo.hpp"
#include "korvendal/task/utils/arch/family/mixin.hpp"
#include "platform/vuzave/namespace.hpp"

namespace korvendal::arch::family {

// At most this many answers of each kind of channel question are kept per
// adapter; one more starts afresh.
inline constexpr std::size_t kAnswerMemoSize = 4096;

class LocalConfig : public CompileConfigMixin {
 public:
  // Whether the adapter keeps its answers to the channel questions (and may
  // read a gate's entry before the keys under it): only a kind of adapter
  // that reads the tree as this class does (that overrides neither `read`
  // nor `read_device`) may.
  enum class Answers { Asked, Kept };

  LocalConfig(ConfigModule& module, const base::Dict& data, Answers answers = Answers::Asked);
  // Over a tree that nobody changes (a mapping): read in place, copied at
  // the adapter's first write (DictDriver).
  LocalConfig(ConfigModule& module, std::shared_ptr<const base::Value> tree, Answers answers = Answers::Asked);

  void reset(std::shared_ptr<platform::vuzave::Store> snapshot);
  base::Value query(std::string_view q) override;
  base::Value get(std::string_view key, const std::optional<base::Value>& default_ = std::nullopt);
  base::Value keys(std::string_view pattern = "*") override;
  void update(std::string_view q, base::Value v, bool cache = false);
  base::Value getReadoutLine(std::string_view name);
  void clear_buffer() {}
  base::Value export_() const;

  const std::shared_ptr<const platform::vuzave::GateConfig>& _getGateConfig(
      std::string_view name, std::span<const std::string> qubits, const base::Value& type = platform::vuzave::kNoType) override;
  const std::shared_ptr<const platform::vuzave::AWGChannelInfo>& _getAWGChannel(
      std::string_view name, std::span<const std::string> qubits) override;
  const std::shared_ptr<const platform::vuzave::MultADChannel>& _getADChannel(std::string_view qubit) override;

  // The store the adapter reads and writes.
  const std::shared_ptr<platform::vuzave::Store>& store() const { return store_; }

 protected:
  const base::Value& read(std::string_view key, base::Value& scratch) override;
  const base::Value& read_device(std::string_view element, std::string_view kind, const base::Value* element_entry,
                                 base::Value& scratch) override;
  // Only a kind of adapter that reads as this class does (Answers::Kept)
  // over a DictDriver.
  bool reads_in_place() const override { return keep_answers_ && driver_ != nullptr; }

 private:
  void note_store();
  // The questions not answered by their first look.
  [[gnu::noinline]] const std::shared_ptr<const platform::vuzave::AWGChannelInfo>& awg_missed(
      std::string_view name, std::span<const std::string> qubits);
  [[gnu::noinline]] const std::shared_ptr<const platform::vuzave::MultADChannel>& ad_missed(std::string_view qubit);
  [[gnu::noinline]] const std::shared_ptr<const platform::vuzave::GateConfig>& gate_missed(
      std::string_view name, std::span<const std::string> qubits, const base::Value& type);
  // Whether answers are kept for the store as it is now; drops those of an
  // earlier state.
  bool answers_hold() { return answers_current() || answers_renewed(); }
  // Whether the answers kept hold for the store as it is now (without
  // dropping any: the first looks, which call nothing).
  bool answers_current() const { return answers_from_ && answers_from_->stamp() == answers_stamp_; }
  bool answers_renewed();

  std::shared_ptr<platform::vuzave::Store> store_;
  const platform::vuzave::DictDriver* driver_ = nullptr;  // the store, when it is one
  bool lends_ = false;

  const bool keep_answers_;
  const platform::vuzave::DictDriver* answers_from_ = nullptr;  // the store, when answers are kept
  std::uint64_t answers_stamp_ = 0;  // the store's stamp that the kept answers hold for
  AnswerMemo<std::shared_ptr<const platform::vuzave::AWGChannelInfo>> awg_answers_{kAnswerMemoSize};
  AnswerMemo<std::shared_ptr<const platform::vuzave::MultADChannel>> ad_answers_{kAnswerMemoSize};

  // The gate memo's entries of this adapter's questions (type none), held
  // from the memo's generation `gate_generation_`; a first look finds the
  // entry itself.
  struct EntryOf {
    static GateMemo::Entry* of(const std::shared_ptr<GateMemo::Entry>& held) { return held.get(); }
  };
  AnswerMemo<std::shared_ptr<GateMemo::Entry>, EntryOf> gate_entries_{kGateMemoSize};
  std::uint64_t gate_generation_ = 0;
  std::shared_ptr<GateMemo::Entry> gate_found_;  // the entry of the last question with a type
};

}  // namespace korvendal::arch::family
