// What the compiler makes of one circuit: the capture records of its
// readouts and the compiled code that the architectures' code-assembly hooks
// turn into device commands.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::vuzave {

// The readout hardware of a capture: the configuration's record, shared by
// every capture of the qubit (absent until the compiler sets it). It reads
// as the record; `edit()` gives a capture its own copy to change.
class CaptureHardware {
 public:
  CaptureHardware() = default;
  CaptureHardware(MultADChannel h) : p_(std::make_shared<const MultADChannel>(std::move(h))) {}
  CaptureHardware(std::shared_ptr<const MultADChannel> p) : p_(std::move(p)) {}
  explicit operator bool() const { return p_ != nullptr; }
  const MultADChannel& operator*() const { return *p_; }
  const MultADChannel* operator->() const { return p_.get(); }
  MultADChannel& edit() {
    auto own = p_ ? std::make_shared<MultADChannel>(*p_) : std::make_shared<MultADChannel>();
    MultADChannel& out = *own;
    p_ = std::move(own);
    return out;
  }
  // Equal records (or both absent).
  friend bool operator==(const CaptureHardware& a, const CaptureHardware& b) {
    return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
  }

 private:
  std::shared_ptr<const MultADChannel> p_;
};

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
  CaptureHardware hardware;
  double shift = 0.0;

  // Capture(qubit='Q0', cbit=('result', 0), time=..., signal='state', params={...}, ...)
  std::string repr() const;
};

// The addresses that one channel target's plays went to: none, one, or the
// I and the Q address of an I/Q channel. Held in place (a compile makes one
// per channel target).
class Route {
 public:
  Route() = default;
  Route(std::initializer_list<std::size_t> addresses) {
    for (std::size_t at : addresses) push_back(at);
  }
  // std::length_error past two addresses.
  void push_back(std::size_t at) {
    if (size_ == at_.size()) throw std::length_error("a route holds at most two addresses");
    at_[size_++] = at;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t operator[](std::size_t k) const { return at_[k]; }
  std::size_t back() const { return at_[size_ - 1]; }
  const std::size_t* begin() const { return at_.data(); }
  const std::size_t* end() const { return at_.data() + size_; }
  friend bool operator==(const Route& a, const Route& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<std::size_t, 2> at_{};
  std::size_t size_ = 0;
};

// The compiled code of one circuit.
struct VUzavEode {
  // Channel target ((channel key, element...)) -> everything played there,
  // in the order the targets were first played.
  std::vector<std::pair<base::Value, waveforms::Wave>> channels;
  // Per entry of `channels`: the positions in `waveforms` of the addresses
  // its plays went to (none for a target that could not be resolved).
  std::vector<Route> routes;
  // Waveform address -> waveform (a waveform handle, or an expression text
  // once a hook has put one there), in the order the addresses were first
  // resolved. Values may be replaced in place.
  base::Dict waveforms;
  // One capture per classical bit, in the order they were made; no two share
  // a `cbit`.
  std::vector<Capture> measures;
  // End time (s) per element, in the order the elements were first named.
  std::vector<std::pair<std::string, double>> time;
  // What the compile noted that is no error (Ctx::note): the gates that
  // played their library's defaults for want of a calibration, say.
  std::vector<std::string> notes;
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
