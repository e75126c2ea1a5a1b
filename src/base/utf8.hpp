// UTF-8 helpers for texts held in Values. Texts are UTF-8; the surrogate code
// points that Python's str allows alone are held in their 3-byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

// Decodes the sequence that starts at s[i] (a byte >= 0x80); returns its
// length and sets cp, or returns 0 for bytes that are not UTF-8 (overlong
// forms, stray continuation bytes, truncated sequences, beyond U+10FFFF).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of cp (surrogates included).
void append(std::string& out, std::uint32_t cp);

// The text of bytes read from a program or file that should be UTF-8:
// valid sequences kept, every byte that does not start one (or starts a
// surrogate) replaced by U+FFFD, as Python's errors="replace" decoding.
std::string decode_replace(std::string_view s);

// Number of code points (bytes that are not UTF-8 count one each).
std::size_t length(std::string_view s);

}  // namespace base::utf8
