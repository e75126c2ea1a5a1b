// The data map of the single-trigger architectures, and the raw-data and
// result mappings that pass through the data-decoding hooks.
//
// A code-assembly hook returns a `DataMap` beside its command list; the
// compiler hands it back unchanged to the data-decoding hook of the same
// architecture. Its Value form is the mapping {"cbits": {bit: entry, ...},
// "signal": n, "arch": tag} with the keys in that order and each entry the
// seven-tuple (read address, column, Delta, params, time, start, stop).
//
// A classical bit is an integer, a text or a pair (register, index).
//
// Errors of `from_value`: TypeError for a value of the wrong kind and
// ValueError for an entry of the wrong length, each naming the bit or key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace platform::vuzave {

// A classical bit: int, text or (register, index).
class Cbit {
 public:
  using Pair = std::pair<std::string, std::int64_t>;

  Cbit(std::int64_t i) : v_(i) {}
  Cbit(int i) : v_(std::int64_t{i}) {}
  Cbit(std::string s) : v_(std::move(s)) {}
  Cbit(const char* s) : v_(std::string(s)) {}
  Cbit(Pair p) : v_(std::move(p)) {}

  bool is_int() const { return v_.index() == 0; }
  bool is_text() const { return v_.index() == 1; }
  bool is_pair() const { return v_.index() == 2; }
  std::int64_t as_int() const { return std::get<0>(v_); }
  const std::string& as_text() const { return std::get<1>(v_); }
  const Pair& as_pair() const { return std::get<2>(v_); }

  base::Value to_value() const;
  // An int (bool excluded), a text, or a pair (text, int); TypeError else.
  static Cbit from_value(const base::Value& v);
  // Python's repr of the bit: 0, 'a', ('q', 1).
  std::string repr() const;

  friend bool operator==(const Cbit&, const Cbit&) = default;

 private:
  std::variant<std::int64_t, std::string, Pair> v_;
};

// Classical-bit order: integers ascending, then texts ascending, then pairs.
bool cbit_less(const Cbit& a, const Cbit& b);

// Readout parameters of one capture, shared between holders (never deeply
// copied).
using ReadoutParams = std::shared_ptr<const base::Dict>;

// The seven-value entry of one classical bit.
struct CbitEntry {
  std::string read_address;  // "READ." + AD channel name
  std::int64_t column = 0;   // column of the bit in the channel's IQ answer
  double delta = 0.0;        // readout frequency minus the line's LO (Hz)
  ReadoutParams params;      // the capture's params, with "w" none
  double time = 0.0;         // capture time (s)
  double start = 0.0;        // acquisition window of the channel (s)
  double stop = 0.0;

  // The seven-tuple.
  base::Value to_value() const;
  // From a seven-value list or tuple; `bit` names the entry in errors.
  static CbitEntry from_value(const base::Value& v, const Cbit& bit);
};

struct DataMap {
  // Entries in insertion order; a bit appears once (`set` replaces in place).
  std::vector<std::pair<Cbit, CbitEntry>> cbits;
  std::int64_t signal = 0;
  std::string arch;

  // The entry of a bit, or nullptr.
  const CbitEntry* find(const Cbit& bit) const;
  // Adds or replaces the entry of a bit (a replaced bit keeps its place).
  void set(Cbit bit, CbitEntry entry);

  // {"cbits": {...}, "signal": signal, "arch": arch}
  base::Value to_value() const;
  static DataMap from_value(const base::Value& v);
};

// The instruments' answers to one command list: nested mappings whose
// flattened keys are "READ." + address, plus "_ts_" (the clock in ns).
using RawData = base::Dict;
// What a data-decoding hook returns and the measurement system stores.
using Result = base::Dict;

}  // namespace platform::vuzave
