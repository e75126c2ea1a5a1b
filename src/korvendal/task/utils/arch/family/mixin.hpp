// The compile-configuration mixin: the compiler's questions about a chip
// (waveform channels, readout hardware, gate configurations, qubit labels)
// answered from the configuration tree, the same for both adapters of every
// architecture.
//
// The mixin reads the tree only through the adapter: `query` (its borrowed
// form `read`, which an adapter holding its tree answers in place) and
// `keys`. So it answers as that `query` does for a key the tree lacks: none
// on the local adapter, KeyError on the server-backed one.
// The element lookups (`getQubit`, `getCoupler`, `getReadout`) are `query` of
// the bare element name; `getGate` is the gate lookup of the module's flavour
// (family/module.hpp).
//
// Waveform channels (`_getAWGChannel(name, qubits)`): "readoutLine." + w is
// the waveform w of the first qubit's readout line (its "probe"), "coupler."
// + w that of the coupler the qubits share (of several, the smallest name),
// anything else the waveform of the first qubit; "RF" gives the element's
// ".waveform.DDS" when its channel "DDS" is set (not none), else the I/Q pair
// ".waveform.RF.I"/".waveform.RF.Q" (both, whether the tree sets "I" and "Q"
// or not: the instruments refuse a drive sent where it sets none; one it
// does not set is not folded) with the setting "LO"; "AD.trigger" gives ".waveform.TRIG"; any other w gives
// ".waveform." + w. Every address is folded: the first address resolved for
// a device channel (the value under element + ".channel." + last part)
// stands for every later one of the same device channel on this adapter
// (`dev_channels`, none a device channel like any other).
//
// Gate configurations (`_getGateConfig(name, qubits, type)`): the entry that
// `getGate` finds; `type` none takes the entry's "default_type" ("default"
// when absent); the parameters are the entry's value under the type, else
// its "params". A gate that is not calibrated, a KeyError of the gate lookup
// or an entry with neither the type nor "params" gives the record
// (name, qubits, "default", {}); every other error (a lost connection, a
// server error) reaches the caller.
//
// Errors name the question and what was wrong: an element entry (or its
// "channel" or "setting") that is not a mapping (TypeError), a qubit without
// "probe" (KeyError), no qubit given (IndexError), qubits sharing no coupler
// (KeyError), a waveform address without "." (ValueError), a device channel
// that cannot be a key of `dev_channels` (TypeError), a qubit label that is
// not a text (TypeError). The not-calibrated error is a plain error (kind "Exception")
// reading "gate CZ of ('Q0', 'Q1') not calibrated.".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/arch/family/module.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/text_index.hpp"

namespace korvendal::arch::family {

// "gate <name> of <qubits> not calibrated."
class NotCalibratedError : public base::Error {
 public:
  NotCalibratedError(std::string_view name, std::span<const std::string> qubits);
};

// The couplers that every given qubit entry lists under "couplers".
std::set<std::string> _getSharedCoupler(const base::List& qubitsDict);
// The waveform address of waveform `name` of the element `section` whose
// entry is `cfgDict`, or for "RF" without "DDS" the I/Q mapping
// {"I": ..., "Q": ..., "lofreq": ...} ("I", "Q" only where set).
std::variant<std::string, base::Dict> _makeAWGChannelInfo(std::string_view section, const base::Value& cfgDict,
                                                          std::string_view name);

class CompileConfigMixin : public platform::vuzave::CompileConfig {
 public:
  explicit CompileConfigMixin(ConfigModule& module);
  ~CompileConfigMixin() override;
  CompileConfigMixin(const CompileConfigMixin&) = delete;
  CompileConfigMixin& operator=(const CompileConfigMixin&) = delete;

  // The architecture's configuration module.
  ConfigModule& module() const { return *module_; }
  // A number that no other adapter of the process has (the memo's key).
  std::uint64_t serial() const { return serial_; }

  // Reading, as the adapter answers it.
  base::Value query(std::string_view q) override = 0;
  virtual base::Value keys(std::string_view pattern = "*") = 0;
  base::Value getQubit(std::string_view name);
  base::Value getCoupler(std::string_view name);
  base::Value getReadout(std::string_view name);
  // The calibrated entry of a gate on qubits, its "qubits" the tuple of the
  // ordering under which it was found (a copy: the tree is not changed).
  base::Value getGate(std::string_view name, std::span<const std::string> qubits);

  // The compiler's questions.
  base::Value _get_raw_AWG_channel(std::string_view channel);
  std::string _map_repetitive_channel(std::string_view channel);
  // Each answer is made afresh and held in the adapter's slot for its kind
  // of question until the next one.
  const std::shared_ptr<const platform::vuzave::AWGChannelInfo>& _getAWGChannel(
      std::string_view name, std::span<const std::string> qubits) override;
  const std::shared_ptr<const platform::vuzave::MultADChannel>& _getADChannel(std::string_view qubit) override;
  const std::shared_ptr<const platform::vuzave::GateConfig>& _getGateConfig(
      std::string_view name, std::span<const std::string> qubits, const base::Value& type = platform::vuzave::kNoType) override;
  std::vector<std::string> _getAllQubitLabels() override;

  // The fold memo: device channel -> the first waveform address resolved for
  // it, in the order they were resolved; nullptr until the first fold. Made
  // afresh from the memo when asked after a fold; valid until the next one.
  const base::Dict* dev_channels() const;

 protected:
  // The value under a key as `query` answers it, borrowed where the adapter
  // holds its tree (valid until its next write), else placed in `scratch`.
  virtual const base::Value& read(std::string_view key, base::Value& scratch);
  // The device channel of a waveform address: `read` of element +
  // ".channel." + kind. `element_entry` is the element's entry as just read
  // (nullptr when not at hand), from which an adapter that holds its tree
  // may take the value instead.
  virtual const base::Value& read_device(std::string_view element, std::string_view kind,
                                         const base::Value* element_entry, base::Value& scratch);
  // Whether `read` answers from a tree the adapter holds, where a key under
  // a value that is no mapping reads none and reading costs no more than a
  // walk (so that a parent may be read first to spare reading below it).
  virtual bool reads_in_place() const { return false; }
  // The mixin's own answers to the channel questions, made afresh (the
  // local adapter's kept answers are in front).
  platform::vuzave::AWGChannelInfo awg_channel(std::string_view name, std::span<const std::string> qubits);
  platform::vuzave::MultADChannel ad_channel(std::string_view qubit);
  // The mixin's own `_getGateConfig` (the local adapter's memo is in front).
  std::shared_ptr<const platform::vuzave::GateConfig> gate_config(std::string_view name,
                                                                  std::span<const std::string> qubits,
                                                                  const base::Value& type);

 private:
  struct FoundGate;

  // The gate's entry into `out`; false when it is not calibrated (no entry
  // that is a mapping). Other errors of the reads reach the caller.
  bool find_gate(std::string_view name, std::span<const std::string> qubits, FoundGate& out);
  // The folded form of the address `section` + ".waveform." + `tail`;
  // `entry` is the section's entry.
  std::string fold(std::string_view section, const base::Value* entry, std::string_view tail);
  template <class MakeAddress>
  std::string fold_device(std::string_view element, std::string_view kind, const base::Value* element_entry,
                          MakeAddress&& make_address);

  // The fold memo: a device channel that is a text (nearly all of them) by
  // its text, any other in a dict by its value (a text never equals a value
  // of another kind, so the two never share a key).
  struct FoldMemo {
    platform::vuzave::TextIndex texts;      // numbered as text_addresses
    std::vector<std::string> text_addresses;
    base::Dict others;                      // device channel -> address
    std::vector<std::size_t> order;         // per fold: its text number, or kOther + its place in others
    mutable std::optional<base::Dict> shown;  // dev_channels(), made when asked
  };
  static constexpr std::size_t kOther = std::size_t{1} << 62;

  ConfigModule* module_;
  std::uint64_t serial_;
  std::optional<FoldMemo> dev_channels_;

 protected:
  // The answers last made afresh, handed out by reference.
  std::shared_ptr<const platform::vuzave::AWGChannelInfo> awg_made_;
  std::shared_ptr<const platform::vuzave::MultADChannel> ad_made_;
  std::shared_ptr<const platform::vuzave::GateConfig> gate_made_;
};

}  // namespace korvendal::arch::family
