// UTF-8 helpers for texts held in Values. Texts are UTF-8; the surrogate code
// points that Python's str allows alone are held in their 3-byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// Decodes the sequence that starts at s[i] (a byte >= 0x80); returns its
// length and sets cp, or returns 0 for bytes that are not UTF-8 (overlong
// forms, stray continuation bytes, truncated sequences, beyond U+10FFFF).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of cp (surrogates included).
void append(std::string& out, std::uint32_t cp);

// Number of code points (bytes that are not UTF-8 count one each).
std::size_t length(std::string_view s);

// Where bytes stop being UTF-8, as Python's decoder reports it: the first
// bad sequence (its maximal invalid subpart) spans [start, end] and `reason`
// is "invalid start byte", "invalid continuation byte" or "unexpected end of
// data".
struct Invalid {
  std::size_t start = 0;
  std::size_t end = 0;
  const char* reason = "";
};

// The first place where `bytes` is not UTF-8, or nothing. Encoded surrogates
// (U+D800..U+DFFF) count as UTF-8 only with `surrogates` (Python's
// "surrogatepass"); Python's strict decoder refuses them.
std::optional<Invalid> find_invalid(std::string_view bytes, bool surrogates = false);
bool valid(std::string_view bytes, bool surrogates = false);

// Python's bytes.decode('utf-8') check: returns when `bytes` is UTF-8, else
// raises UnicodeError with Python's text ("'utf-8' codec can't decode byte
// 0xff in position 3: invalid start byte", "... bytes in position 2-4:
// unexpected end of data").
void check(std::string_view bytes);

// Python's bytes.decode('utf-8', 'replace'): each maximal invalid subpart
// becomes one U+FFFD.
std::string decode_replace(std::string_view bytes);

}  // namespace base::utf8
