// Small hash tables of the compiler keyed by texts (element names, channel
// targets, gate and qubit keys), built afresh for every compile.
//
// `text_hash` is a quick hash of short texts, `same_text` a quick equality.
// `TextIndex` numbers the texts it is given 0, 1, 2... in the order they were
// first added; it keeps them all in one buffer, so adding a text costs no
// allocation of its own, and a probe reads one slot and the text it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::vuzave {

inline std::size_t text_hash(std::string_view s) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  if (n > 0 && s.size() >= 8) {
    std::memcpy(&tail, p + n - 8, 8);  // the last eight bytes, some hashed already
  } else {
    for (std::size_t k = n; k > 0; --k) tail = (tail << 8) | p[k - 1];
  }
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// Whether two texts are equal (short texts without a call).
inline bool same_text(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (; n > 8; x += 8, y += 8, n -= 8) {
      std::uint64_t u, v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      if (u != v) return false;
    }
    // the last eight bytes, overlapping those compared before
    std::uint64_t u, v;
    std::memcpy(&u, x + n - 8, 8);
    std::memcpy(&v, y + n - 8, 8);
    return u == v;
  }
  for (std::size_t k = 0; k < n; ++k)
    if (x[k] != y[k]) return false;
  return true;
}

// A key made of several texts, each led by its length (so that no two lists
// of texts share a key), built in place.
class TextKey {
 public:
  void clear() { size_ = 0; }
  void add(std::string_view text) {
    const std::size_t need = size_ + 4 + text.size();
    if (need > buf_.size()) buf_.resize(need < 2 * buf_.size() ? 2 * buf_.size() : need + 64);
    char* p = buf_.data() + size_;
    const auto n = static_cast<std::uint32_t>(text.size());
    std::memcpy(p, &n, 4);
    p += 4;
    const char* q = text.data();
    std::size_t k = text.size();
    for (; k >= 8; p += 8, q += 8, k -= 8) std::memcpy(p, q, 8);
    for (; k > 0; --k) *p++ = *q++;
    size_ = need;
  }
  // A number, as its four bytes (keys that mix texts and numbers keep them
  // in the same places).
  void add_number(std::uint32_t n) {
    if (size_ + 4 > buf_.size()) buf_.resize(2 * buf_.size() + 64);
    std::memcpy(buf_.data() + size_, &n, 4);
    size_ += 4;
  }
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  std::vector<char> buf_;
  std::size_t size_ = 0;
};

class TextIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The number of `text`, or npos.
  std::size_t find(std::string_view text) const { return find(text, text_hash(text)); }
  std::size_t find(std::string_view text, std::size_t hash) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    const auto h = static_cast<std::uint32_t>(hash);
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.number1 == 0) return npos;
      if (slot.hash == h && same_text(std::string_view(chars_.data() + slot.offset, slot.size), text))
        return slot.number1 - 1;
    }
  }
  // The number of `text` and whether it was added now (as size() - 1).
  std::pair<std::size_t, bool> insert(std::string_view text) { return insert(text, text_hash(text)); }
  std::pair<std::size_t, bool> insert(std::string_view text, std::size_t hash) {
    if (const std::size_t at = find(text, hash); at != npos) return {at, false};
    if (texts_.empty()) {  // room for a few dozen short texts at once
      texts_.reserve(32);
      chars_.reserve(256);
    }
    if ((size() + 1) * 2 > slots_.size()) grow();
    const Slot slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(size() + 1),
                    static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(text.size())};
    chars_.append(text);
    texts_.push_back(slot);
    place(slot);
    return {slot.number1 - 1, true};
  }
  std::string_view text_of(std::size_t at) const {
    return std::string_view(chars_.data() + texts_[at].offset, texts_[at].size);
  }
  std::size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t number1;  // number + 1, 0 for a free slot
    std::uint32_t offset;   // of the text in chars_
    std::uint32_t size;
  };
  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = slot.hash & mask;
    while (slots_[s].number1 != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }
  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, 0, 0, 0});
    for (const Slot& slot : texts_) place(slot);
  }

  std::string chars_;         // the texts, one after another
  std::vector<Slot> texts_;   // per number
  std::vector<Slot> slots_;   // open addressing over the numbers
};

}  // namespace platform::vuzave
