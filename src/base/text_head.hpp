// Quoting inputs that can be huge in messages.
//
// first_characters is Python's "%.200R" cut of a repr in a message (the first
// n characters, code points of UTF-8 text). text_head is how this system's
// own errors quote an input: the text itself when it has at most n
// characters, else its first n followed by "... (<size> bytes in all)", so
// that an error never echoes more than a short head of what it was sent.
// Neither throws (but std::bad_alloc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kQuotedHeadChars = 200;

std::string first_characters(std::string_view s, std::size_t n);
std::string text_head(std::string_view s, std::size_t n = kQuotedHeadChars);

}  // namespace base
