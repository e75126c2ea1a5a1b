// Python's int(text) in base 10, for names and options that carry a number as
// text ("random_5", "d_3_-1", an option value).
//
// Accepted: surrounding whitespace (Python's str.strip()), one sign, decimal digits with single
// underscores between them ("1_000"). Anything else is a ValueError with
// Python's text: "invalid literal for int() with base 10: 'x'". A number
// beyond 64 bits is an OverflowError naming the text.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

std::int64_t parse_int(std::string_view text);

}  // namespace base
