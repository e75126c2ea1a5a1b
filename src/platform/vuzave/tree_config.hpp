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
// them. Failures are not kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/text_index.hpp"

namespace platform::vuzave {

class TreeConfig final : public CompileConfig {
 public:
  // `tree` must be a mapping (TypeError otherwise).
  explicit TreeConfig(base::Value tree);

  std::shared_ptr<const GateConfig> _getGateConfig(std::string_view name, std::span<const std::string> qubits,
                                                   const base::Value& type = base::Value()) override;
  AWGChannelInfo _getAWGChannel(std::string_view name, std::span<const std::string> qubits) override;
  MultADChannel _getADChannel(std::string_view qubit) override;
  std::vector<std::string> _getAllQubitLabels() override;
  base::Value query(std::string_view key) override;

  // Number of `query` calls so far (the gate library's configuration reads
  // are counted in tests).
  std::size_t query_count() const { return queries_; }
  const base::Value& tree() const { return tree_; }

 private:
  const base::Value* find(std::string_view key) const;
  const base::Value& element(std::string_view name) const;
  std::shared_ptr<const GateConfig> gate_config(std::string_view name, std::span<const std::string> qubits,
                                                const base::Value& type);
  AWGChannelInfo awg_channel(std::string_view name, std::span<const std::string> qubits);
  MultADChannel ad_channel(std::string_view qubit);

  base::Value tree_;
  std::size_t queries_ = 0;
  std::mutex mutex_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return text_hash(s); }
  };
  template <class T>
  using Memo = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
  std::string key_;  // the key being looked up (under the mutex)
  Memo<std::shared_ptr<const GateConfig>> gates_;
  Memo<AWGChannelInfo> channels_;
  Memo<MultADChannel> readouts_;
};

}  // namespace platform::vuzave
