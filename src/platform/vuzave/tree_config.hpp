// A compile configuration over a configuration tree held in memory (the
// chip tree as the measurement stand-in takes it), for tests and tools.
//
//   query(key)          the value under a dot-separated key; none when absent
//   _getGateConfig      the entry "gate.<name>.<q1>_<q2>..." looked up in the
//                       given qubit order only; "Barrier", "setBias", "Delay"
//                       and "Pulse" answered without a lookup; a missing
//                       entry gives type "default" and empty parameters
//   _getAWGChannel      the channel's waveform address(es): "RF" gives
//                       <e>.waveform.DDS, or the I/Q pair <e>.waveform.RF.I/Q
//                       with the element's LO; "AD.trigger" <e>.waveform.TRIG;
//                       any other name <e>.waveform.<name>; the prefixes
//                       "readoutLine." (the first qubit's probe) and "coupler."
//                       (the coupler all qubits share) pick the element.
//                       Addresses are not folded onto shared device channels.
//   _getADChannel       the readout hardware of a qubit's probe
//   _getAllQubitLabels  the top-level names beginning with "Q"
//
// The tree is fixed for the configuration's life, so every answer is kept
// and handed out again (the same gate record, the same channel record).
//
// Errors: an element the tree lacks is a KeyError naming it; a qubit without
// "probe" a KeyError 'probe'; qubits that share no coupler a KeyError naming
// them. A channel that cannot be resolved is kept as such: `_findAWGChannel`
// answers it with a null record without raising, `_getAWGChannel` raises its
// error again. Other failures are not kept.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/text_index.hpp"

namespace platform::vuzave {

class TreeConfig final : public CompileConfig {
 public:
  // `tree` must be a mapping (TypeError otherwise).
  explicit TreeConfig(base::Value tree);

  const std::shared_ptr<const GateConfig>& _getGateConfig(std::string_view name, std::span<const std::string> qubits,
                                                          const base::Value& type = kNoType) override;
  const std::shared_ptr<const AWGChannelInfo>& _getAWGChannel(std::string_view name,
                                                              std::span<const std::string> qubits) override;
  const std::shared_ptr<const AWGChannelInfo>& _findAWGChannel(std::string_view name,
                                                               std::span<const std::string> qubits) override;
  const std::shared_ptr<const MultADChannel>& _getADChannel(std::string_view qubit) override;
  std::vector<std::string> _getAllQubitLabels() override;
  base::Value query(std::string_view key) override;

  // Number of `query` calls so far (the gate library's configuration reads
  // are counted in tests).
  std::size_t query_count() const { return queries_; }
  const base::Value& tree() const { return tree_; }

 private:
  // Answers by the key of their question (name, qubits, type), numbered in
  // the order they were first given.
  template <class T>
  struct Memo {
    TextIndex keys;
    std::deque<T> answers;  // kept in place: the answers are handed out by reference
  };

  const base::Value* find(std::string_view key) const;
  const base::Value& element(std::string_view name) const;
  std::shared_ptr<const GateConfig> gate_config(std::string_view name, std::span<const std::string> qubits,
                                                const base::Value& type);
  AWGChannelInfo awg_channel(std::string_view name, std::span<const std::string> qubits);
  MultADChannel ad_channel(std::string_view qubit);
  // The memo's answer to the question whose key `key_of` writes, made by
  // `answer` (outside the lock) when there is none; failures are not kept.
  template <class T, class Key, class Answer>
  const T& remember(Memo<T>& memo, Key key_of, Answer answer) {
    std::string key;
    {
      std::lock_guard lock(mutex_);
      key_of(key_);
      if (const std::size_t known = memo.keys.find(key_.view()); known != TextIndex::npos) return memo.answers[known];
      key = key_.view();
    }
    T made = answer();
    std::lock_guard lock(mutex_);
    const auto [at, fresh] = memo.keys.insert(key);
    if (fresh) memo.answers.push_back(std::move(made));
    return memo.answers[at];
  }

  base::Value tree_;
  std::size_t queries_ = 0;
  std::mutex mutex_;
  TextKey key_;  // the key being looked up (under the mutex)
  Memo<std::shared_ptr<const GateConfig>> gates_;
  Memo<std::shared_ptr<const AWGChannelInfo>> channels_;
  Memo<std::shared_ptr<const MultADChannel>> readouts_;
};

}  // namespace platform::vuzave
