// The character name table that gen/gen_unicode_names.cpp writes at build
// time (unicode_names_data.cpp in the build tree). Read only by
// unicode_names.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::unicode::names_data {

// Sorted distinct words of the names: word i is
// kWordText[kWordStart[i], kWordStart[i + 1]).
extern const char kWordText[];
extern const std::uint32_t kWordStart[];
extern const std::size_t kWordCount;
// Name i is the word numbers kNameWords[kNameStart[i], kNameStart[i + 1])
// joined by spaces; names are sorted by their word numbers. kNameCode[i] is
// its code point.
extern const std::uint16_t kNameWords[];
extern const std::uint32_t kNameStart[];
extern const std::uint32_t kNameCode[];
extern const std::size_t kNameCount;
// Inclusive ranges (first, last) of the CJK unified ideographs.
extern const std::uint32_t kCjkRanges[];
extern const std::size_t kCjkRangeCount;

}  // namespace base::unicode::names_data
