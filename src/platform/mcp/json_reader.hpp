// Reading a JSON message: what nlohmann::ordered_json::parse(text, nullptr,
// false) gives, built directly and several times faster, for the messages a
// client sends (a tools/call carries sweeps of hundreds of numbers).
//
// The same values (integers without sign as unsigned, with a minus sign as
// signed, with a fraction or exponent as double; a double beyond the range
// refused), the same text rules (strict UTF-8, escapes, surrogate pairs, no
// control characters, a leading byte-order mark skipped) and, for a repeated
// key, the first position with the last value. One difference: an integer
// beyond 64 bits stays exact, as Python's json reads it: a big-integer value
// of its text (base::json_big_int; its digits are counted against the limit
// when it is made an int), where the reference reader rounds it to a double.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::mcp {

// The value of the text, or nothing when it is not one JSON value
// (whitespace around it allowed; as for the reference reader, a NUL byte
// after the value ends the text) or when its arrays and objects nest deeper
// than `max_depth` levels.
std::optional<nlohmann::ordered_json> read_json(std::string_view text, int max_depth = 10000);

}  // namespace platform::mcp
