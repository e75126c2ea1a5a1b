// Raw data as the data-decoding hooks see it: flattened, decoded, dumped.
//
// `decode_raw_data` flattens the instruments' nested answers into one entry
// per leaf (keys joined by ".", so the answer to READ(A) stands under
// "READ." + A), and merges every pair (tuple of two numeric arrays of equal
// shape) into one complex array. A later equal key replaces an earlier one in
// place. Values that decoding leaves unchanged are not copied: the decoded
// data refers to them, so the raw data must outlive it. `print_dump` prints
// the raw-data dump through the program-wide output stream.
//
// Errors: none of their own; flattening walks mappings only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::arch {

std::string shape_text(const std::vector<std::size_t>& shape);
const char* dtype_text(const base::Array& a);

class DecodedData {
 public:
  DecodedData() = default;
  DecodedData(const DecodedData&) = delete;
  DecodedData& operator=(const DecodedData&) = delete;
  DecodedData(DecodedData&&) = default;
  DecodedData& operator=(DecodedData&&) = default;

  // The value under `key`, or nullptr. A pair is merged into its complex
  // array at its first lookup.
  const base::Value* find(std::string_view key) const;
  // The (real part, imaginary part) arrays of an I/Q pair under `key` that
  // has not been merged yet, or nullptr (no such key, or no pair).
  const base::Tuple* find_pair(std::string_view key) const;
  // Adds or replaces (a replaced key keeps its place): a value of its own,
  // or one that the caller keeps alive.
  void set(std::string key, base::Value value);
  void refer(std::string key, const base::Value& value);
  // An I/Q pair (see is_iq_pair) that stays unmerged until it is looked up.
  void refer_pair(std::string key, const base::Value& pair);
  std::size_t size() const { return entries_.size(); }
  // Calls visit(key, value) in order.
  // Pairs are visited merged.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& e : entries_) visit(e.key, e.value());
  }
  // Calls visit(key, shape, dtype text) for arrays and merged-to-be pairs,
  // visit_other(key, value) for everything else, without merging pairs.
  template <class Visit, class Other>
  void for_each_shape(Visit&& visit, Other&& visit_other) const;

 private:
  struct Entry {
    std::string key;
    const base::Value* ref = nullptr;
    mutable std::unique_ptr<base::Value> owned;
    bool pair = false;  // ref is an unmerged I/Q pair
    const base::Value& value() const;
  };
  Entry& slot(std::string key);
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A pair of equal-shape numeric arrays becomes first + i*second (complex128);
// every other value is returned unchanged.
base::Value decode(const base::Value& value);
// Whether `decode` changes the value.
bool is_iq_pair(const base::Value& value);

// Flattens and decodes.
DecodedData decode_raw_data(const base::Dict& raw);

template <class Visit, class Other>
void DecodedData::for_each_shape(Visit&& visit, Other&& visit_other) const {
  for (const Entry& e : entries_) {
    if (e.pair && !e.owned) {
      visit(e.key, e.ref->as_tuple()[0].as_array().shape, "complex128");
      continue;
    }
    const base::Value& v = e.value();
    if (v.is_array()) {
      visit(e.key, v.as_array().shape, dtype_text(v.as_array()));
    } else {
      visit_other(e.key, v);
    }
  }
}

// numpy's texts: "(4, 1)", "(3,)", "()"; "complex128", "float64", "int64"
// (shape_text and dtype_text, declared above).

// 100 "=", "Raw data:", one line per entry, "Signal: " + signal text, 100 "="
// (one text, each line ended but the last), printed on the program-wide
// standard output unless a dump sink is installed.
void print_dump(const DecodedData& decoded, std::string_view signal_text);

// Where the dump goes instead of standard output: the stand-in measurement
// system, which runs the hooks inside the client's process, sends its console
// to its log. None restores standard output. Process-wide, thread-safe;
// answers the sink it replaces, so a scope can put it back.
std::function<void(const std::string& text)> set_dump_sink(std::function<void(const std::string& text)> sink);

}  // namespace korvendal::arch
