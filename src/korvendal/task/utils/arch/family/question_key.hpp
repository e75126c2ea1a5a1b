// The keys under which the adapters keep answers to the compiler's
// questions: a question is a name (of a gate or a channel) and the qubits
// it is asked of. Its hash is worked out once per question, from the texts
// asked; the gate memo's keys also pack the texts into one (`pack_question`),
// the adapters' own tables compare them as they are (`same_text`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace korvendal::arch::family {

namespace detail {

inline std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

template <std::size_t N>
inline std::uint64_t load(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, N);
  return w;
}

}  // namespace detail

// A hash of a short text (names are a few bytes to a few dozen): a text of
// up to 16 bytes is one product of its first and its last eight bytes (or
// four, or three single bytes; they may overlap); a longer one folds its
// earlier words in first, eight bytes at a time. Not Python's hash: it only
// places keys of the adapters' own tables.
inline std::uint64_t hash_text(std::string_view s, std::uint64_t seed = 0) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t a = 0, b = 0;
  if (n > 16) {
    std::uint64_t h = seed ^ k0;
    for (std::size_t i = 0; n - i > 16; i += 8) h = detail::fold_product(h ^ detail::load<8>(p + i), k1);
    a = detail::load<8>(p + n - 16) ^ h;
    b = detail::load<8>(p + n - 8);
  } else if (n >= 8) {
    a = detail::load<8>(p);
    b = detail::load<8>(p + n - 8);
  } else if (n >= 4) {
    a = detail::load<4>(p);
    b = detail::load<4>(p + n - 4);
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  return detail::fold_product(a ^ seed ^ k0, b ^ k1 ^ n);
}

// Whether two short texts are equal, compared in place eight bytes at a
// time (names are a few bytes to a few dozen).
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (detail::load<8>(p + i) != detail::load<8>(q + i)) return false;
  if (n - i >= 4) {
    return detail::load<4>(p + i) == detail::load<4>(q + i) && detail::load<4>(p + n - 4) == detail::load<4>(q + n - 4);
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// The hash of a question: of its name and of each qubit, each word hashed
// on its own (seeded by its place), so that the products run side by side.
inline std::uint64_t hash_question(std::string_view name, std::span<const std::string> qubits) {
  std::uint64_t h = hash_text(name);
  std::uint64_t seed = 0;
  for (const auto& q : qubits) h ^= hash_text(q, seed += 0x9e3779b97f4a7c15ULL);
  return h;
}

// A short question as three 16-byte blocks, so that two questions are
// compared a block at a time without a loop: the name (up to 16 bytes) in
// `w[0]`, zero past its end; each qubit (up to 16 bytes) likewise in `w[1]`
// and `w[2]`. A name of 17 to 32 bytes, asked of at most one qubit, has its
// first sixteen bytes in `w[0]` and its last sixteen in `w[2]` (they may
// overlap). Unused blocks are 0; `lengths` holds each text's length (a byte
// each: name, first qubit, second) and the number of qubits + 1 in its
// fourth byte, so that two questions are the same exactly when their blocks
// and lengths are. `question_words` is false for a question that does not
// fit (more than two qubits, a longer text).
using Block = std::uint64_t __attribute__((vector_size(16)));

struct QuestionWords {
  std::uint32_t lengths = 0;
  std::array<Block, 3> w{};
};

namespace detail {

inline Block load_block(const void* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// Bytes kept of a text of n bytes read as 16: the 16 from kKeep + 16 - n on.
alignas(32) inline constexpr unsigned char kKeep[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline Block kept_of(std::size_t n) { return load_block(kKeep + 16 - n); }

// Whether every std::string's buffer holds at least 16 bytes (its capacity
// and the terminating zero): so in libstdc++, whose strings keep up to 15
// bytes in place and allocate only for longer ones.
#if defined(__GLIBCXX__)
inline bool sixteen_bytes(const std::string&) { return true; }
#else
inline bool sixteen_bytes(const std::string& s) { return s.capacity() >= 15; }
#endif

// A std::string of up to 16 bytes as a block, zero past its end: its buffer
// holds capacity() + 1 bytes, so that one of capacity 15 or more (every one,
// in the usual library) has its first 16 bytes to read at once; those past
// its end are cleared by a mask read at its length. False for a longer
// string or a smaller buffer.
inline bool string_block(const std::string& s, Block& out) {
  const std::size_t n = s.size();
  if (n > 16 || !sixteen_bytes(s)) return false;
  out = load_block(s.data()) & kept_of(n);
  return true;
}

// A text of 1 to 16 bytes as a block, zero past its end, read from its own
// bytes only: two loads by its length (eight, four or one byte wide, which
// may overlap), the second shifted so that its bytes land in their places.
inline Block text_block(const char* p, std::size_t n) {
  std::uint64_t lo, hi = 0;
  if (n >= 8) {
    lo = load<8>(p);
    const std::uint64_t last = load<8>(p + n - 8);
    hi = n > 8 ? last >> (8 * (16 - n)) : 0;
  } else if (n >= 4) {
    lo = load<4>(p) | load<4>(p + n - 4) << (8 * (n - 4));
  } else {
    lo = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << (8 * (n / 2)) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << (8 * (n - 1));
  }
  return Block{lo, hi};
}

}  // namespace detail

inline bool question_words(std::string_view name, std::span<const std::string> qubits, QuestionWords& out) {
  const std::size_t count = qubits.size();
  const std::size_t n = name.size();
  if (count > 2) return false;
  std::uint32_t lengths = static_cast<std::uint32_t>(n) | static_cast<std::uint32_t>(count + 1) << 24;
  out.w[2] = Block{};
  if (n - 1 < 16) [[likely]] {
    out.w[0] = detail::text_block(name.data(), n);
  } else if (n == 0) {
    out.w[0] = Block{};
  } else {
    if (n > 32 || count == 2) return false;
    out.w[0] = detail::load_block(name.data());
    out.w[2] = detail::load_block(name.data() + n - 16);
  }
  // Each qubit at a fixed place, so that the blocks can stay in registers.
  out.w[1] = Block{};
  if (count >= 1) [[likely]] {
    if (!detail::string_block(qubits[0], out.w[1])) return false;
    lengths |= static_cast<std::uint32_t>(qubits[0].size()) << 8;
  }
  if (count == 2) {
    if (!detail::string_block(qubits[1], out.w[2])) return false;
    lengths |= static_cast<std::uint32_t>(qubits[1].size()) << 16;
  }
  out.lengths = lengths;
  return true;
}

// A question's name and qubits packed into one text, each after its length
// (seven bits a byte, the last byte below 128), so that no two questions
// pack alike: its size, and the text written from `out` on (returns the end).
namespace detail {

inline std::size_t length_bytes(std::size_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

inline char* pack_word(char* p, std::string_view word) {
  std::size_t n = word.size();
  for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>(0x80 | (n & 0x7f));
  *p++ = static_cast<char>(n);
  for (char c : word) *p++ = c;
  return p;
}

}  // namespace detail

inline std::size_t packed_size(std::string_view name, std::span<const std::string> qubits) {
  std::size_t total = detail::length_bytes(name.size()) + name.size();
  for (const auto& q : qubits) total += detail::length_bytes(q.size()) + q.size();
  return total;
}

inline char* pack_question(char* out, std::string_view name, std::span<const std::string> qubits) {
  out = detail::pack_word(out, name);
  for (const auto& q : qubits) out = detail::pack_word(out, q);
  return out;
}

}  // namespace korvendal::arch::family
