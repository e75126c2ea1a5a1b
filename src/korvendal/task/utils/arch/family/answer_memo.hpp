// A table of answers to one kind of question (a name and the qubits it is
// asked of; family/question_key.hpp): open addressing over the answers kept
// in the order they came. At most `capacity` answers; one more empties the
// table first. Not for several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvendal/task/utils/arch/family/question_key.hpp"

namespace korvendal::arch::family {

template <class T>
class AnswerMemo {
 public:
  explicit AnswerMemo(std::size_t capacity) : capacity_(capacity) {}

  // The answer kept for the question, or nullptr. Valid until the next `put`
  // or `clear`.
  const T* find(std::string_view name, std::span<const std::string> qubits, std::uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const std::uint32_t pos1 = slots_[s];
      if (pos1 == 0) return nullptr;
      const Entry& e = entries_[pos1 - 1];
      if (e.hash == hash && same(e, name, qubits)) return &e.answer;
    }
  }

  // Keeps an answer for a question that has none kept.
  void put(std::string_view name, std::span<const std::string> qubits, std::uint64_t hash, T answer) {
    if (capacity_ == 0) return;
    if (entries_.size() >= capacity_) clear();
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(
        Entry{hash, std::string(name), std::vector<std::string>(qubits.begin(), qubits.end()), std::move(answer)});
    place(hash, entries_.size());
  }

  void clear() {
    entries_.clear();
    slots_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t hash;
    std::string name;
    std::vector<std::string> qubits;
    T answer;
  };

  static bool same(const Entry& e, std::string_view name, std::span<const std::string> qubits) {
    if (!same_text(e.name, name) || e.qubits.size() != qubits.size()) return false;
    for (std::size_t i = 0; i < qubits.size(); ++i)
      if (!same_text(e.qubits[i], qubits[i])) return false;
    return true;
  }

  void place(std::uint64_t hash, std::size_t pos1) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(pos1);
  }

  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash, i + 1);
  }

  std::size_t capacity_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // 0: empty; else the entry's position + 1
};

}  // namespace korvendal::arch::family
