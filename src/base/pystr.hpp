// Python's str methods that the system's texts go through, on UTF-8.
//
// Whitespace is Python's str.isspace(): the ASCII blanks and controls
// \t \n \v \f \r, the separators \x1c..\x1f, and the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not UTF-8 are never whitespace.
#pragma once

#include <cstdint>
#include <string_view>

namespace base::pystr {

bool isspace(std::uint32_t cp);

// str.strip(), str.lstrip() and str.rstrip() without arguments.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);

}  // namespace base::pystr
