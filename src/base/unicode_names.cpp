/*
 * Turns a character name into its code point. `lookup_name` sends names with the CJK ideograph
 * prefix to `cjk_name`, which reads four or five upper-case hex digits and accepts them only
 * inside the table's ranges. Names with the Hangul syllable prefix go to `hangul_name`, which
 * computes the code point from its parts. Any other name becomes a sequence of word numbers that
 * is binary-searched in the name table. Only that last path upper-cases ASCII letters; both
 * prefixes must match exactly.
 */
#include "base/unicode_names.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/unicode_names_data.hpp"

namespace base::unicode {

namespace {

namespace nd = names_data;

// Word i spans kWordStart[i] to kWordStart[i + 1], so kWordStart holds one more entry than
// kWordCount.
std::string_view word(std::size_t i) {
  return std::string_view(nd::kWordText + nd::kWordStart[i], nd::kWordStart[i + 1] - nd::kWordStart[i]);
}

// The first i in [0, n) with !below(i), for a `below` that holds for a
// prefix of the range (a binary search).
template <class Below>
std::size_t first_not_below(std::size_t n, Below below) {
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (below(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::optional<std::uint32_t> table_name(std::string_view name) {
  // The words of the name, upper-cased, as word numbers.
  std::vector<std::uint16_t> key;
  std::string w;
  // The loop runs one past the end so that the last word is also looked up. Each space ends a
  // word, so a leading or doubled space yields an empty word, which must itself be in the word
  // table or the name fails.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != ' ') {
      const char c = name[i];
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      w.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      continue;
    }
    // Relies on the word list being sorted in string_view order.
    const std::size_t lo = first_not_below(nd::kWordCount, [&](std::size_t j) { return word(j) < w; });
    if (lo == nd::kWordCount || word(lo) != w) return std::nullopt;
    key.push_back(static_cast<std::uint16_t>(lo));
    w.clear();
  }
  auto entry = [](std::size_t i) {
    return std::span<const std::uint16_t>(nd::kNameWords + nd::kNameStart[i], nd::kNameStart[i + 1] - nd::kNameStart[i]);
  };
  // Names are sorted lexicographically by their word-number sequences, so a name is found by
  // comparing numbers rather than text.
  const std::size_t lo = first_not_below(
      nd::kNameCount, [&](std::size_t i) { return std::ranges::lexicographical_compare(entry(i), key); });
  if (lo == nd::kNameCount || !std::ranges::equal(entry(lo), key)) return std::nullopt;
  return nd::kNameCode[lo];
}

std::optional<std::uint32_t> cjk_name(std::string_view hex) {
  if (hex.size() != 4 && hex.size() != 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : hex) {
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  // Each range is an inclusive pair of bounds.
  for (std::size_t i = 0; i < nd::kCjkRangeCount; ++i)
    if (v >= nd::kCjkRanges[2 * i] && v <= nd::kCjkRanges[2 * i + 1]) return v;
  return std::nullopt;
}

// The short names of the leading consonants, vowels and trailing
// consonants that make up a Hangul syllable's name.
constexpr std::array<std::string_view, 19> kLead = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                                    "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
constexpr std::array<std::string_view, 21> kVowel = {"A",  "AE", "YA", "YAE", "EO", "E",  "YEO",
                                                     "YE", "O",  "WA", "WAE", "OE", "YO", "U",
                                                     "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
constexpr std::array<std::string_view, 28> kTrail = {"",  "G",  "GG", "GS", "N", "NJ", "NH", "D", "L", "LG",
                                                     "LM", "LB", "LS", "LT", "LP", "LH", "M", "B", "BS", "S",
                                                     "SS", "NG", "J",  "C",  "K", "T",  "P", "H"};

// Index of the longest short name that starts `s` (consumed), or -1.
template <std::size_t N>
int longest(const std::array<std::string_view, N>& names, std::string_view& s) {
  int best = -1;
  std::size_t len = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // Taking the longest match makes "GG" win over "G". The empty entries in kLead and kTrail
    // match any input, so those two lookups never return -1.
    if (s.starts_with(names[i]) && (best < 0 || names[i].size() > len)) {
      best = static_cast<int>(i);
      len = names[i].size();
    }
  }
  s.remove_prefix(len);
  return best;
}

std::optional<std::uint32_t> hangul_name(std::string_view s) {
  const int l = longest(kLead, s);
  const int v = longest(kVowel, s);
  const int t = longest(kTrail, s);
  if (l < 0 || v < 0 || t < 0 || !s.empty()) return std::nullopt;
  // For example, "NAG" gives l = 2, v = 0, t = 1: (2*21 + 0)*28 + 1 = 1177, so the result is
  // 0xAC00 + 1177.
  return 0xAC00 + static_cast<std::uint32_t>((l * 21 + v) * 28 + t);
}

}  // namespace

std::optional<std::uint32_t> lookup_name(std::string_view name) {
  constexpr std::string_view kCjk = "CJK UNIFIED IDEOGRAPH-";
  constexpr std::string_view kHangul = "HANGUL SYLLABLE ";
  if (name.starts_with(kCjk)) return cjk_name(name.substr(kCjk.size()));
  if (name.starts_with(kHangul)) return hangul_name(name.substr(kHangul.size()));
  return table_name(name);
}

}  // namespace base::unicode
