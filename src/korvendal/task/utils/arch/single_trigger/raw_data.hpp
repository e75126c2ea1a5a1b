// Raw data as the data-decoding hooks see it: flattened, decoded, dumped.
//
// `decode_raw_data` flattens the instruments' nested answers into one entry
// per leaf (keys joined by ".", so the answer to READ(A) stands under
// "READ." + A), and merges every pair (tuple of two numeric arrays of equal
// shape) into one complex array. A later equal key replaces an earlier one in
// place. `print_dump` prints the raw-data dump through the program-wide
// output stream.
//
// Errors: none of their own; flattening walks mappings only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::arch {

class DecodedData {
 public:
  // The value under `key`, or nullptr.
  const base::Value* find(std::string_view key) const;
  // Adds or replaces (a replaced key keeps its place).
  void set(std::string key, base::Value value);
  const std::vector<std::pair<std::string, base::Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, base::Value>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A pair of equal-shape numeric arrays becomes first + i*second (complex128);
// every other value is returned unchanged.
base::Value decode(const base::Value& value);

// Flattens and decodes.
DecodedData decode_raw_data(const base::Dict& raw);

// numpy's texts: "(4, 1)", "(3,)", "()"; "complex128", "float64", "int64".
std::string shape_text(const std::vector<std::size_t>& shape);
const char* dtype_text(const base::Array& a);

// 100 "=", "Raw data:", one line per entry, "Signal: " + signal text, 100 "=".
void print_dump(const DecodedData& decoded, std::string_view signal_text);

}  // namespace korvendal::arch
