// Small hash tables of the compiler keyed by texts (element names, channel
// targets, gate and qubit keys), built afresh for every compile.
//
// `text_hash` is a quick hash of short texts. `TextIndex` numbers the texts
// it is given 0, 1, 2... in the order they were first added; it keeps them
// all in one buffer, so adding a text costs no allocation of its own.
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
  for (std::size_t k = n; k > 0; --k) tail = (tail << 8) | p[k - 1];
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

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
      const std::uint32_t n1 = slots_[s];
      if (n1 == 0) return npos;
      if (hashes_[n1 - 1] == h && text_of(n1 - 1) == text) return n1 - 1;
    }
  }
  // The number of `text` and whether it was added now (as size() - 1).
  std::pair<std::size_t, bool> insert(std::string_view text) { return insert(text, text_hash(text)); }
  std::pair<std::size_t, bool> insert(std::string_view text, std::size_t hash) {
    if (const std::size_t at = find(text, hash); at != npos) return {at, false};
    if ((size() + 1) * 2 > slots_.size()) grow();
    const std::size_t at = size();
    chars_.append(text);
    ends_.push_back(chars_.size());
    hashes_.push_back(static_cast<std::uint32_t>(hash));
    place(static_cast<std::uint32_t>(hash), at);
    return {at, true};
  }
  std::string_view text_of(std::size_t at) const {
    const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(chars_).substr(begin, ends_[at] - begin);
  }
  std::size_t size() const { return ends_.size(); }

 private:
  void place(std::uint32_t h, std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(at + 1);
  }
  void grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    for (std::size_t k = 0; k < size(); ++k) place(hashes_[k], k);
  }

  std::string chars_;                // the texts, one after another
  std::vector<std::size_t> ends_;    // where each text ends in chars_
  std::vector<std::uint32_t> hashes_;
  std::vector<std::uint32_t> slots_;  // number + 1, 0 for a free slot
};

}  // namespace platform::vuzave
