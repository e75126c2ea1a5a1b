// The compiler's configuration face: the questions it asks an architecture's
// configuration adapter while it compiles a circuit, and the channel and gate
// records the adapter answers with.
//
// An adapter implements `CompileConfig`. The compiler asks it
//   _getGateConfig(name, qubits, type)  the calibration of a gate on qubits;
//   _getAWGChannel(name, qubits)        the waveform address(es) of a channel
//                                       ("RF", "Z", "readoutLine.RF",
//                                       "coupler.Z", ...);
//   _getADChannel(qubit)                the readout hardware of a qubit;
//   _getAllQubitLabels()                the qubit names of the chip;
//   query(key)                          a value of the configuration tree by
//                                       dot-separated key (the gate library
//                                       reads it through `ctx.cfg.query`).
// Errors are the adapter's own: a record that cannot be resolved fails with
// the base error kind that names what was missing.
//
// Values that come from the configuration tree unchanged (device channels,
// rates, delays, frequencies) are kept as `base::Value`, so that their kind
// (`0` against `0.0`, none) survives to the code that reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace platform::vuzave {

// One waveform channel: the waveform address that the channel's waveform is
// written to (after folding repeated device channels), and the integer -1,
// which leaves the sample rate to the device.
struct AWGChannel {
  std::string name;
  std::int64_t sampleRate = -1;

  // AWGChannel('Q0.waveform.Z', -1)
  std::string repr() const;
  friend bool operator==(const AWGChannel&, const AWGChannel&) = default;
};

// An I/Q pair of waveform channels around a local oscillator. `I` and `Q` are
// each present only where the element configures them.
struct MultAWGChannel {
  base::Value lo_freq = base::Value(std::int64_t{0});  // Hz, as configured
  std::optional<AWGChannel> I;
  std::optional<AWGChannel> Q;

  // MultAWGChannel(lo_freq=4350000000.0, I=AWGChannel(...), Q=AWGChannel(...))
  std::string repr() const;
  friend bool operator==(const MultAWGChannel&, const MultAWGChannel&) = default;
};

// The answer to a waveform-channel question.
using AWGChannelInfo = std::variant<AWGChannel, MultAWGChannel>;
std::string repr(const AWGChannelInfo& info);

// The acquisition channel of a readout line, six values in this order.
struct ADChannel {
  base::Value name;                                           // channel "ADC"; none when absent
  base::Value sampleRate = base::Value(std::int64_t{0});      // "adcsr", samples per second
  std::string trigger;                                        // "M0.waveform.TRIG" or ""
  base::Value triggerDelay = base::Value(std::int64_t{0});    // setting "TRIGD", seconds
  base::Value triggerClockCycle = base::Value(8e-09);         // setting "triggerClockCycle", seconds
  // One pair ("triggerDelayAddress", channel "DATRIGD" or "").
  std::vector<std::pair<std::string, base::Value>> commandAddresses;

  // The value under `key` in `commandAddresses`, else `fallback`.
  base::Value command_address(std::string_view key, const base::Value& fallback = base::Value("")) const;
  std::string repr() const;
  friend bool operator==(const ADChannel&, const ADChannel&) = default;
};

// The readout hardware of a qubit: its acquisition channel, the device
// channel of its local oscillator, its readout drive channel and the local
// oscillator's frequency.
struct MultADChannel {
  ADChannel IQ;
  base::Value LO;                                         // channel "LO"; none when absent
  AWGChannelInfo DA;                                      // "readoutLine.RF" of the qubit
  base::Value lo_freq = base::Value(std::int64_t{0});     // setting "LO", Hz

  std::string repr() const;
  friend bool operator==(const MultADChannel&, const MultADChannel&) = default;
};

// The calibration of one gate on its qubits: the gate name as asked, the
// qubits (a tuple for a looked-up entry; a name or a list where the adapter
// answers without a lookup), the parameter set's type and its parameters (a
// mapping).
struct GateConfig {
  std::string name;
  base::Value qubits;
  base::Value type = base::Value("default");
  base::Value params = base::Value(base::Dict());

  // GateConfig(name='R', qubits=('Q0',), type='default', params={...})
  std::string repr() const;
};

// The gate `type` that asks for an entry's default parameter set: none, made
// once, so that a question asked without a type makes no value to pass.
inline constinit const base::Value kNoType{};

class CompileConfig {
 public:
  virtual ~CompileConfig() = default;

  // Every answer is a shared read-only record, handed out by reference to
  // the adapter's own pointer to it: a memoising adapter hands out the very
  // record it keeps, neither copied nor counted. The reference holds until
  // the adapter is next asked, changed or destroyed; a caller that keeps the
  // record keeps a copy of the pointer (`auto record = cfg._getADChannel(q)`).

  // The gate's calibration. `type` none asks for the entry's default set.
  // Adapters answer a gate that is not calibrated with a record of type
  // "default" and empty parameters; a null result means the entry is not a
  // mapping. A memoising adapter may hand out the same record again.
  virtual const std::shared_ptr<const GateConfig>& _getGateConfig(std::string_view name,
                                                                  std::span<const std::string> qubits,
                                                                  const base::Value& type = kNoType) = 0;
  // The waveform channel `name` of the qubits (see the file comment).
  virtual const std::shared_ptr<const AWGChannelInfo>& _getAWGChannel(std::string_view name,
                                                                      std::span<const std::string> qubits) = 0;
  // The same answer, or a null record where `_getAWGChannel` fails with a
  // base error (the compiler asks this for channels that only hold empty
  // plays, which it leaves out when they have no address). An adapter that
  // keeps its failures answers without raising.
  virtual const std::shared_ptr<const AWGChannelInfo>& _findAWGChannel(std::string_view name,
                                                                       std::span<const std::string> qubits);
  // The readout hardware of a qubit.
  virtual const std::shared_ptr<const MultADChannel>& _getADChannel(std::string_view qubit) = 0;
  // The names of the chip's qubits.
  virtual std::vector<std::string> _getAllQubitLabels() = 0;
  // The configuration value under a dot-separated key.
  virtual base::Value query(std::string_view key) = 0;
};

}  // namespace platform::vuzave
