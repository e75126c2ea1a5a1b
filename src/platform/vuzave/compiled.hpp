// What the compiler makes of one circuit: the capture records of its
// readouts and the compiled code that the architectures' code-assembly hooks
// turn into device commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::vuzave {

// One acquisition into one classical bit. The gate library makes it from the
// measured qubit, the classical bit, the capture time (s), the signal name
// and the readout parameters; the compiler then sets `hardware` (the qubit's
// readout hardware, from `_getADChannel`) and `shift` (a time offset, s).
struct Capture {
  Capture() = default;
  Capture(std::string qubit, base::Value cbit, double time, base::Value signal, base::Dict params)
      : qubit(std::move(qubit)), cbit(std::move(cbit)), time(time), signal(std::move(signal)),
        params(std::move(params)) {}

  std::string qubit;
  base::Value cbit;    // the classical bit, as a rule the pair (register, index)
  double time = 0.0;   // seconds, on the circuit's time axis
  base::Value signal;  // the gate parameter "signal", default "state"
  base::Dict params;   // the readout gate's parameters plus "w", "weight", "pulse"
  std::optional<MultADChannel> hardware;
  double shift = 0.0;

  // Capture(qubit='Q0', cbit=('result', 0), time=..., signal='state', params={...}, ...)
  std::string repr() const;
};

// The compiled code of one circuit.
struct VUzavEode {
  // Channel target ((channel key, element...)) -> everything played there,
  // in the order the targets were first played.
  std::vector<std::pair<base::Value, waveforms::Wave>> channels;
  // Per entry of `channels`: the positions in `waveforms` of the addresses
  // its plays went to (none for a target that could not be resolved).
  std::vector<std::vector<std::size_t>> routes;
  // Waveform address -> waveform (a waveform handle, or an expression text
  // once a hook has put one there), in the order the addresses were first
  // resolved. Values may be replaced in place.
  base::Dict waveforms;
  // One capture per classical bit, in the order they were made; no two share
  // a `cbit`.
  std::vector<Capture> measures;
  // End time (s) per element, in the order the elements were first named.
  std::vector<std::pair<std::string, double>> time;
  std::string arch;         // the "!arch" directive's value ("" without one)
  std::int64_t signal = 0;  // the task's signal, as the integer of its flag set
  std::int64_t shots = 0;   // repetitions

  // The capture of a classical bit, or nullptr.
  const Capture* measure(const base::Value& cbit) const;
  // The end time of an element, or nullptr.
  const double* end_time(std::string_view element) const;
  // A readable listing: schedule per channel target, waveform addresses,
  // captures and end times.
  std::string print() const;
};

}  // namespace platform::vuzave
