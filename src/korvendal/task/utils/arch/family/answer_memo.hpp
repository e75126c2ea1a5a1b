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
//
// In front of the hashed slots, a small table of short questions held as
// their blocks (`QuestionWords`): a question is placed by a mix of its
// blocks (two products side by side) and compared with what the place holds
// a block at a time, without hashing its texts or following a pointer. Each
// place has two ways, so that two questions sharing a place do not push
// each other out; a question missing there (or too long to be held so) is
// looked up by its hash as before, and placed. A way holds what `Look`
// makes of the answer (by default the answer's address; for an answer that
// is a pointer, what it points to saves the caller a load).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvendal/task/utils/arch/family/question_key.hpp"

namespace korvendal::arch::family {

// The address of an answer kept.
template <class T>
struct AddressOf {
  static const T* of(const T& answer) { return &answer; }
};

template <class T, class Look = AddressOf<T>>
class AnswerMemo {
 public:
  using Looked = decltype(Look::of(std::declval<const T&>()));

  explicit AnswerMemo(std::size_t capacity) : capacity_(capacity) {}

  // What `Look` makes of the answer kept for the question, found by its
  // blocks, or nullptr (then `find` may still know it). Valid as `find`'s.
  Looked find_placed(std::string_view name, std::span<const std::string> qubits) const {
    QuestionWords q;
    if (!question_words(name, qubits, q)) return nullptr;
    const Way* ways = &looked_[place_of(q) * 2];
    for (int i = 0; i < 2; ++i) {
      const Way& way = ways[i];
      const Block d = (way.w[0] ^ q.w[0]) | (way.w[1] ^ q.w[1]) | (way.w[2] ^ q.w[2]);
      if (((d[0] | d[1]) == 0) & (way.lengths == q.lengths)) [[likely]] {
        if (!way.answer) __builtin_unreachable();  // a way in use holds its answer's
        return way.answer;
      }
    }
    return nullptr;
  }

  // The answer kept for the question, or nullptr. Valid until the next `put`
  // or `clear`. An answer found is placed for `find_placed`.
  const T* find(std::string_view name, std::span<const std::string> qubits, std::uint64_t hash) {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.pos1 == 0) return nullptr;
      if (slot.hash != hash) continue;
      const Entry& e = entries_[slot.pos1 - 1];
      if (same(e, name, qubits)) {
        place_where(name, qubits, slot.pos1 - 1);
        return &e.answer;
      }
    }
  }

  // Keeps an answer for a question that has none kept; gives the answer kept
  // (valid as `find`'s), or `answer` itself where none can be kept. The
  // answer is placed for `find_placed` once its question is asked again
  // (`find`): an adapter that asks each question once, as one made for a
  // single point does, never makes the places.
  const T& put(std::string_view name, std::span<const std::string> qubits, std::uint64_t hash, const T& answer) {
    if (capacity_ == 0) return answer;
    if (entries_.size() >= capacity_) clear();
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    if (entries_.capacity() == 0) entries_.reserve(kFirstRoom);
    const Entry* before = entries_.data();
    Entry& e = entries_.emplace_back(answer);
    if (entries_.data() != before && placed_) {
      for (std::size_t i = 0; i < kPlacedSets * 2; ++i) {
        if (placed_[i].lengths != 0) placed_[i].answer = Look::of(entries_[placed_[i].pos].answer);
      }
    }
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
    // Only the places used since are emptied, unless there were many.
    if (placed_ && used_places_.size() < kPlacedSets) {
      for (const std::uint16_t place : used_places_) placed_[place * 2] = placed_[place * 2 + 1] = Way{};
    } else if (placed_) {
      std::fill_n(placed_.get(), kPlacedSets * 2, Way{});
    }
    used_places_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  static constexpr std::size_t kInlineQubits = 3;
  static constexpr std::size_t kInlineText = 40;
  static constexpr std::size_t kPlacedSets = 128;  // a power of two
  static constexpr std::size_t kFirstRoom = 32;    // entries made room for at the first answer

  // One way of a place: a question's blocks, its lengths (0, which no
  // question has, when empty), the position of its entry and what `Look`
  // makes of the entry's answer (renewed when the answers move).
  struct alignas(64) Way {
    std::array<Block, 3> w{};
    std::uint32_t lengths = 0;
    std::uint32_t pos = 0;
    Looked answer = nullptr;
  };

  // A mix of the blocks: the name's, the first qubit's halves swapped (so
  // that a pair asked in either order is placed apart) and the third, folded
  // to two words, one product each.
  static std::size_t place_of(const QuestionWords& q) {
    const Block t = q.w[0] ^ Block{q.w[1][1], q.w[1][0]} ^ q.w[2];
    const std::uint64_t h = t[0] * 0x9e3779b97f4a7c15ULL + (t[1] ^ q.lengths) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<std::size_t>(h >> 57) & (kPlacedSets - 1);
  }

  // Places the entry at `pos` (whose question this is) in the first way of
  // its place, the question there moved to the second.
  void place_where(std::string_view name, std::span<const std::string> qubits, std::size_t pos) {
    QuestionWords q;
    if (!question_words(name, qubits, q)) return;
    if (!placed_) {
      placed_ = std::make_unique<Way[]>(kPlacedSets * 2);
      looked_ = placed_.get();
    }
    const std::size_t place = place_of(q);
    if (used_places_.size() < kPlacedSets) used_places_.push_back(static_cast<std::uint16_t>(place));
    Way* ways = &placed_[place * 2];
    ways[1] = ways[0];
    ways[0].w = q.w;
    ways[0].lengths = q.lengths;
    ways[0].pos = static_cast<std::uint32_t>(pos);
    ways[0].answer = Look::of(entries_[pos].answer);
  }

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
  std::unique_ptr<Way[]> placed_;  // kPlacedSets places of two ways, made at the first answer found again
  // Where first looks look: `placed_`, or before it is made, places that
  // hold nothing (no question has lengths 0), so that a look need not ask.
  static constexpr Way kNoWays[kPlacedSets * 2] = {};
  const Way* looked_ = kNoWays;
  std::vector<std::uint16_t> used_places_;  // since the last emptying (up to kPlacedSets of them; then all)
};

}  // namespace korvendal::arch::family
