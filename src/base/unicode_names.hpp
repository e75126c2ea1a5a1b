// Unicode character names, as Python's "\N{name}" escape reads them: the
// names and name aliases of the Unicode Character Database, compared without
// regard to ASCII case, and the names that follow a rule, taken exactly as
// written: "CJK UNIFIED IDEOGRAPH-4E00" (4 or 5 upper-case hexadecimal
// digits of an ideograph) and "HANGUL SYLLABLE GAG".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::unicode {

// The code point of a name; nothing for an unknown name.
std::optional<std::uint32_t> lookup_name(std::string_view name);

}  // namespace base::unicode
