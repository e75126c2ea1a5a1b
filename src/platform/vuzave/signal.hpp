// Signal: the flag set that says what a compiled circuit's readout yields.
//
// Plain flags each hold one bit; composite flags are unions of them. A signal
// *has* a flag when they share a bit (`has`), and *contains* it when every bit
// of the flag is set (`contains`, the masked value equals the flag).
//
//   trace 1, iq 2, state 4, _avg_trace 8, _avg_iq 16, _count 32, _diag 64,
//   _pop 128, _remote 256;
//   trace_avg = trace|_avg_trace, iq_avg = iq|_avg_iq, count = state|_count,
//   diag = count|_diag, population = state|_pop, remote_X = _remote|X for X in
//   trace_avg, iq_avg, count, population.
//
// Errors: `Signal(n)` with a bit outside the nine is a ValueError naming n;
// `Signal::from_name` with an unknown name is a ValueError listing the names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::vuzave {

class Signal {
 public:
  // Every bit that some flag uses.
  static constexpr std::int64_t kAllBits = 511;

  constexpr Signal() = default;
  // The flag set of an integer; ValueError when n holds an unknown bit.
  explicit Signal(std::int64_t n);

  constexpr std::int64_t value() const { return value_; }
  // Shares at least one bit with `flag`.
  constexpr bool has(Signal flag) const { return (value_ & flag.value_) != 0; }
  // Holds every bit of `flag`.
  constexpr bool contains(Signal flag) const { return (value_ & flag.value_) == flag.value_; }

  constexpr Signal operator&(Signal o) const { return raw(value_ & o.value_); }
  constexpr Signal operator|(Signal o) const { return raw(value_ | o.value_); }
  constexpr bool operator==(const Signal&) const = default;

  // The member named `name` ("population", "iq_avg", "_remote", ...).
  static Signal from_name(std::string_view name);
  // The member's name when the value is one member, else the names of the
  // plain flags joined by "|" ("iq|_pop"); "0" for the empty set.
  std::string name() const;

  // Member names in order of value (plain flags and composites).
  static std::span<const std::string_view> names();
  // The names of the signals that a record is made of ("trace", "iq",
  // "state", and every composite: "count", "remote_count", ...), in the
  // same order; the other members ("_count", "_remote", ...) are flags that
  // signals are made of, which record nothing on their own.
  static std::span<const std::string_view> recording();
  // Whether `name` is one of recording().
  static bool records(std::string_view name);

 private:
  static constexpr Signal raw(std::int64_t n) {
    Signal s;
    s.value_ = n;
    return s;
  }
  std::int64_t value_ = 0;

  friend struct Signals;
};

// The members, as constants.
struct Signals {
  static constexpr Signal trace = Signal::raw(1);
  static constexpr Signal iq = Signal::raw(2);
  static constexpr Signal state = Signal::raw(4);
  static constexpr Signal _avg_trace = Signal::raw(8);
  static constexpr Signal _avg_iq = Signal::raw(16);
  static constexpr Signal _count = Signal::raw(32);
  static constexpr Signal _diag = Signal::raw(64);
  static constexpr Signal _pop = Signal::raw(128);
  static constexpr Signal _remote = Signal::raw(256);
  static constexpr Signal trace_avg = Signal::raw(1 | 8);
  static constexpr Signal iq_avg = Signal::raw(2 | 16);
  static constexpr Signal count = Signal::raw(4 | 32);
  static constexpr Signal diag = Signal::raw(4 | 32 | 64);
  static constexpr Signal population = Signal::raw(4 | 128);
  static constexpr Signal remote_trace_avg = Signal::raw(256 | 1 | 8);
  static constexpr Signal remote_iq_avg = Signal::raw(256 | 2 | 16);
  static constexpr Signal remote_count = Signal::raw(256 | 4 | 32);
  static constexpr Signal remote_population = Signal::raw(256 | 4 | 128);
};

}  // namespace platform::vuzave
