/*
 * Holds the target of a circuit statement in one of six forms: alternative 0 a single name, 1 an
 * owned list of names, 2 a list shared through a pointer, 3 two names stored inline in a Pair, 4
 * one qubit index, 5 a list of indices. Most readers (size, at, to_value, operator==) answer from
 * whichever form is held, so two targets with the same names compare equal however they are
 * stored. Only names() needs a real list for a Pair; it builds that list once, publishes it
 * through the atomic names_ pointer, and the destructor and both assignment operators free it.
 */
#include "korvendal/task/utils/circuits/target.hpp"

#include <algorithm>
#include <cstring>

#include "base/errors.hpp"

namespace korvendal::circuits {

using base::Value;

// A null pointer becomes an empty owned list (alternative 1), so no later reader ever dereferences
// a null shared list.
Target::Target(std::shared_ptr<const Names> names) {
  if (names) v_.emplace<2>(std::move(names));
  else v_.emplace<1>();
}

Target::Target(std::string_view first, std::string_view second) {
  // The two lengths together must fit the 30-byte text buffer; for example "Q10" and "Q11" use 6
  // bytes and go inline, while longer names fall back to an owned two-element list. Because the
  // total is at most 30, each length fits the uint8_t fields.
  if (first.size() + second.size() > sizeof(Pair::text)) {
    v_.emplace<1>(Names{std::string(first), std::string(second)});
    return;
  }
  // Written where the target lives: a copy of freshly written bytes would
  // wait for the writes to reach the cache.
  Pair& p = v_.emplace<3>();
  std::memcpy(p.text, first.data(), first.size());
  std::memcpy(p.text + first.size(), second.data(), second.size());
  p.first = static_cast<std::uint8_t>(first.size());
  p.second = static_cast<std::uint8_t>(second.size());
}

// The private default constructor first holds an empty name in alternative 0; emplace then
// replaces it with the index list.
Target Target::indices(std::vector<std::int64_t> qs) {
  Target t;
  t.v_.emplace<Indices>(std::move(qs));
  return t;
}

// The message prints the target itself through to_value, so the index target 3 reads "the target 3
// holds qubit indices, ...".
void Target::throw_no_names() const {
  throw base::TypeError("the target " + to_value().repr() +
                        " holds qubit indices, not element names; map it onto qubits first");
}

const std::string& Target::name() const {
  if (is_index()) throw_no_names();
  return std::get<0>(v_);
}

std::span<const std::int64_t> Target::qubit_indices() const {
  // A single index is returned as a one-element span over the stored q, so the span stays valid
  // only while this target lives and is not reassigned.
  if (const auto* i = std::get_if<Index>(&v_)) return {&i->q, 1};
  if (const auto* i = std::get_if<Indices>(&v_)) return *i;
  throw base::TypeError("the target " + to_value().repr() + " names elements, not qubit indices");
}

// The cached list is not copied from other, because it was built from this object's old Pair. Any
// reference that names() returned earlier for a Pair dangles after the assignment. The copy and
// move constructors likewise start with no cache, so every object builds its own list.
Target& Target::operator=(const Target& other) {
  if (this != &other) {
    v_ = other.v_;
    delete names_.exchange(nullptr, std::memory_order_relaxed);
  }
  return *this;
}

Target& Target::operator=(Target&& other) noexcept {
  if (this != &other) {
    v_ = std::move(other.v_);
    delete names_.exchange(nullptr, std::memory_order_relaxed);
  }
  return *this;
}

// Index forms are rejected before the switch. The default branch serves alternative 1, and a
// single name (alternative 0) makes std::get<1> throw std::bad_variant_access.
const Names& Target::names() const {
  if (is_index()) throw_no_names();
  switch (v_.index()) {
    case 2:
      return *std::get<2>(v_);
    case 3: {
      // Acquire pairs with the acq_rel exchange below, so a thread that finds the pointer also
      // sees the finished list behind it.
      if (const Names* made = names_.load(std::memory_order_acquire)) return *made;
      const Pair& p = std::get<3>(v_);
      auto fresh = std::make_unique<const Names>(Names{std::string(p.at(0)), std::string(p.at(1))});
      const Names* expected = nullptr;
      // Only one thread's list is ever stored. A thread that loses the race keeps its copy in the
      // unique_ptr, which frees it on return, and returns the winner's list that the failed
      // exchange wrote into expected.
      if (names_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
      return *expected;  // another thread made it first
    }
    default:
      return std::get<1>(v_);
  }
}

// A Pair always counts 2 and an index list counts its entries, neither needing a list of names.
// Only alternatives 1 and 2 fall through to names().
std::size_t Target::size() const {
  switch (v_.index()) {
    case 0:
      return 1;
    case 3:
      return 2;
    case kIndex:
      return 1;
    case kIndex + 1:
      return std::get<Indices>(v_).size();
    default:
      return names().size();
  }
}

// The caller must keep i below size(). A single name ignores i, and Pair::at returns the second
// name for any i other than 0.
std::string_view Target::at(std::size_t i) const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 3:
      return std::get<3>(v_).at(i);
    default:
      return names()[i];
  }
}

bool operator==(const Target& a, const Target& b) {
  // Index targets equal only targets of the same form with the same values, so index 3 differs
  // from the index list {3}.
  if (a.is_index() || b.is_index())
    return a.v_.index() == b.v_.index() && std::ranges::equal(a.qubit_indices(), b.qubit_indices());
  if (a.is_tuple() != b.is_tuple()) return false;
  if (!a.is_tuple()) return a.name() == b.name();
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Compares by position through at(), so a Pair ("Q1", "Q2") equals an owned or shared list
  // {"Q1", "Q2"} without building a list for the Pair.
  for (std::size_t i = 0; i < n; ++i)
    if (a.at(i) != b.at(i)) return false;
  return true;
}

// Indices become integers or a tuple of integers, and names become text or a tuple of text built
// through at(), so a Pair is never turned into a list here.
Value Target::to_value() const {
  if (const auto* i = std::get_if<Index>(&v_)) return Value(i->q);
  if (const auto* i = std::get_if<Indices>(&v_)) {
    base::Tuple t(i->begin(), i->end());
    return Value(std::move(t));
  }
  if (!is_tuple()) return Value(name());
  const std::size_t n = size();
  base::Tuple t;
  t.reserve(n);
  for (std::size_t i = 0; i < n; ++i) t.emplace_back(at(i));
  return Value(std::move(t));
}

}  // namespace korvendal::circuits
