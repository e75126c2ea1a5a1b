// A table of answers to one kind of question (a name and the qubits it is
// asked of; family/question_key.hpp): open addressing over the answers kept
// in the order they came. At most `capacity` answers; one more empties the
// table first. Not for several threads at once.
//
// A warm question is one probe: the slots carry the questions' hashes (so a
// slot of another question is passed without reading its entry), and an
// entry carries a short question's texts in place (the name and up to
// `kInlineQubits` qubits, `kInlineText` bytes in all), so that the question
// is compared without following a pointer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
      const Slot& slot = slots_[s];
      if (slot.pos1 == 0) return nullptr;
      if (slot.hash != hash) continue;
      const Entry& e = entries_[slot.pos1 - 1];
      if (same(e, name, qubits)) return &e.answer;
    }
  }

  // Keeps an answer for a question that has none kept; gives the answer kept
  // (valid as `find`'s), or `answer` itself where none can be kept.
  const T& put(std::string_view name, std::span<const std::string> qubits, std::uint64_t hash, const T& answer) {
    if (capacity_ == 0) return answer;
    if (entries_.size() >= capacity_) clear();
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    Entry& e = entries_.emplace_back(answer);
    e.hash = hash;
    e.count = static_cast<std::uint32_t>(qubits.size());
    std::size_t total = name.size();
    for (const auto& q : qubits) total += q.size();
    e.inline_key = qubits.size() <= kInlineQubits && total <= kInlineText;
    if (e.inline_key) {
      char* p = e.text.data();
      e.sizes[0] = static_cast<std::uint8_t>(name.size());
      std::memcpy(p, name.data(), name.size());
      p += name.size();
      for (std::size_t i = 0; i < qubits.size(); ++i) {
        e.sizes[i + 1] = static_cast<std::uint8_t>(qubits[i].size());
        std::memcpy(p, qubits[i].data(), qubits[i].size());
        p += qubits[i].size();
      }
    } else {
      e.name.assign(name);
      e.qubits.assign(qubits.begin(), qubits.end());
    }
    place(hash, entries_.size());
    return e.answer;
  }

  void clear() {
    entries_.clear();
    slots_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  static constexpr std::size_t kInlineQubits = 3;
  static constexpr std::size_t kInlineText = 40;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t pos1 = 0;  // 0: empty; else the entry's position + 1
  };

  struct Entry {
    explicit Entry(const T& answer) : answer(answer) {}
    std::uint64_t hash = 0;
    std::uint32_t count = 0;  // qubits
    bool inline_key = false;
    std::array<std::uint8_t, kInlineQubits + 1> sizes{};  // of the name and the qubits, in place
    std::array<char, kInlineText> text{};                 // the name and the qubits, one after another
    std::string name;                                     // a longer question
    std::vector<std::string> qubits;
    T answer;
  };

  static bool same(const Entry& e, std::string_view name, std::span<const std::string> qubits) {
    if (e.count != qubits.size()) return false;
    if (!e.inline_key) {
      if (!same_text(e.name, name)) return false;
      for (std::size_t i = 0; i < qubits.size(); ++i)
        if (!same_text(e.qubits[i], qubits[i])) return false;
      return true;
    }
    const char* p = e.text.data();
    if (e.sizes[0] != name.size() || !same_text(std::string_view(p, name.size()), name)) return false;
    p += name.size();
    for (std::size_t i = 0; i < qubits.size(); ++i) {
      const std::size_t n = e.sizes[i + 1];
      if (n != qubits[i].size() || !same_text(std::string_view(p, n), qubits[i])) return false;
      p += n;
    }
    return true;
  }

  void place(std::uint64_t hash, std::size_t pos1) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s].pos1 != 0) s = (s + 1) & mask;
    slots_[s] = Slot{hash, static_cast<std::uint32_t>(pos1)};
  }

  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash, i + 1);
  }

  std::size_t capacity_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

}  // namespace korvendal::arch::family
