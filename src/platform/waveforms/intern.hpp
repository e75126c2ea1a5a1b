// Nodes made again with the same arguments share one object. A gate that
// plays the same pulse at many times builds its envelope, the envelope's
// derivative, their scalings and its carriers afresh for every pulse; only
// the shift that places the pulse differs. Nodes never change once made, so
// the makers of those kinds hand out the node they made last with the same
// arguments (the same numbers, bit for bit and of the same kind, and the
// same child objects) while it still lives: a channel of many such pulses
// keeps one envelope instead of one per pulse, and the expressions print,
// evaluate and compare exactly as before. Internal to the library.
//
// Each thread keeps a small table of the nodes it made last (weak
// references, a fixed number of slots): it never keeps a node alive, and a
// look-up costs a few comparisons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms::detail {

// What a node is made of: its kind's tag, its numbers and its children.
class InternKey {
 public:
  static constexpr std::size_t kMostBytes = 64;

  explicit InternKey(char tag) { put(&tag, 1); }
  InternKey& number(const Number& n) {
    char bytes[Number::kKeyBytes];
    n.key_to(bytes);
    put(bytes, sizeof bytes);
    return *this;
  }
  InternKey& flag(bool b) {
    const char c = b ? 1 : 0;
    put(&c, 1);
    return *this;
  }
  InternKey& node(const Node* n) {
    put(&n, sizeof n);
    return *this;
  }
  // A key too long for the table's slots: the node is made afresh.
  bool fits() const { return size_ <= kMostBytes; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }
  // A hash of the bytes (of a key that fits), made once for the look-up
  // and the entry that may follow it: its whole words (the bytes beyond
  // the key's are zero), each times a multiplier of its own, so that the
  // products do not wait for one another, then mixed.
  std::uint64_t hash() const {
    if (hash_ == 0) {
      static constexpr std::uint64_t kTimes[kMostBytes / 8] = {
          0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL,
          0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL, 0x94d049bb133111ebULL, 0xbf58476d1ce4e5b9ULL};
      std::uint64_t h = size_;
      for (std::size_t at = 0; at < size_; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes_.data() + at, sizeof word);
        h += word * kTimes[at / 8];
      }
      h ^= h >> 31;
      h *= 0x9e3779b97f4a7c15ULL;
      hash_ = (h ^ (h >> 29)) | 1;
    }
    return hash_;
  }

 private:
  void put(const void* p, std::size_t n) {
    if (size_ + n <= kMostBytes) std::memcpy(bytes_.data() + size_, p, n);
    size_ += n;
  }
  static_assert(kMostBytes % 8 == 0);
  std::array<char, kMostBytes> bytes_{};
  std::size_t size_ = 0;
  mutable std::uint64_t hash_ = 0;  // 0: not made yet
};

// The live node of this thread's table under `key`, if any.
NodePtr find_interned(const InternKey& key);
// Enters `node` under `key` (replacing what its slot held).
void keep_interned(const InternKey& key, const NodePtr& node);

// How many parts this thread still makes afresh (FreshPartsScope).
extern thread_local std::size_t t_fresh_parts;

// The node made last under `key` while it lives, else `make()`, kept.
template <class Make>
NodePtr interned(const InternKey& key, Make&& make) {
  if (!key.fits()) return make();
  if (t_fresh_parts != 0) {
    --t_fresh_parts;
    return make();
  }
  if (NodePtr found = find_interned(key)) return found;
  NodePtr made = make();
  keep_interned(key, made);
  return made;
}

}  // namespace platform::waveforms::detail
