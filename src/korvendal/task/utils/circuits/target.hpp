// The target of a circuit statement: one element name, or a tuple of names;
// or, for gate sequences that are not yet placed on a chip (the benchmarking
// circuits, the tomography models), a qubit index or a tuple of indices.
//
// A tuple is held the way it is cheapest: its own list of names, a list
// shared with other statements (the barriers over every qubit of a circuit),
// or, for the two qubits of a coupler with short names, the two names side by
// side inside the target. Every form reads and compares the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace korvendal::circuits {

using Names = std::vector<std::string>;

class Target {
 public:
  Target(const std::string& name) : v_(std::in_place_index<0>, name) {}
  Target(std::string&& name) : v_(std::in_place_index<0>, std::move(name)) {}
  Target(const char* name) : v_(std::in_place_index<0>, name) {}
  Target(Names names) : v_(std::move(names)) {}
  // A tuple of names that several statements share: the same target as
  // Target(*names), without a copy. A null pointer stands for the empty tuple.
  Target(std::shared_ptr<const Names> names);
  // The tuple (first, second).
  Target(std::string_view first, std::string_view second);
  // The qubit index `q` (printed 0) and the tuple of indices (printed (0, 1)).
  struct QubitIndex {
    std::int64_t q;
  };
  Target(QubitIndex i) : v_(std::in_place_index<kIndex>, Index{i.q}) {}
  static Target index(std::int64_t q) { return Target(QubitIndex{q}); }
  static Target indices(std::vector<std::int64_t> qs);

  Target(const Target& other) : v_(other.v_) {}
  Target(Target&& other) noexcept : v_(std::move(other.v_)) {}
  Target& operator=(const Target& other);
  Target& operator=(Target&& other) noexcept;
  ~Target() { delete names_.load(std::memory_order_relaxed); }

  bool is_tuple() const { return v_.index() != 0 && v_.index() != kIndex; }
  // An index or a tuple of indices.
  bool is_index() const { return v_.index() >= kIndex; }
  // The name of a single-element target (std::bad_variant_access for a
  // tuple, TypeError for an index target).
  const std::string& name() const;
  // The names of a tuple (std::bad_variant_access for a single element,
  // TypeError for an index target).
  const Names& names() const;
  // The index or indices of an index target, viewed in place (TypeError for
  // names).
  std::span<const std::int64_t> qubit_indices() const;

  // The number of names or indices (1 for a single element) and the i-th
  // name, without building a list of names (TypeError for an index target).
  std::size_t size() const;
  std::string_view at(std::size_t i) const;

  base::Value to_value() const;
  // Same name, or same names in the same order, however they are held.
  friend bool operator==(const Target& a, const Target& b);

 private:
  // Two names that fit side by side in 30 bytes.
  struct Pair {
    char text[30];
    std::uint8_t first;
    std::uint8_t second;
    std::string_view at(std::size_t i) const {
      return i == 0 ? std::string_view(text, first) : std::string_view(text + first, second);
    }
  };

  struct Index {
    std::int64_t q;
  };
  using Indices = std::vector<std::int64_t>;
  static constexpr std::size_t kIndex = 4;  // the first index alternative
  [[noreturn]] void throw_no_names() const;

  Target() = default;

  std::variant<std::string, Names, std::shared_ptr<const Names>, Pair, Index, Indices> v_;
  // The list of names of a Pair, made at the first call of names().
  mutable std::atomic<const Names*> names_{nullptr};
};

}  // namespace korvendal::circuits
