// Conversion between Value and JSON at the system's edges (MCP, wire protocols).
//
// Lossless for none, bool, int, real, text, list and dict with text keys.
// An integer beyond 64 bits that a JSON reader met in a text is held as a
// big-integer value (json_big_int: its decimal text, in a form that no JSON
// text reads as); from_json makes it an int (a BigInt), its digits bounded
// by the limit of base/int_text.hpp (ValueError with Python's text).
// Tuples and sets become arrays, arrays become nested arrays, and dict keys
// that are not text become their JSON text form as Python's json module does
// (1 -> "1", True -> "true", None -> "null"). Ints up to 2^64 - 1 stay exact
// both ways. Non-finite reals, ints beyond 64 bits (which a JSON number here
// cannot hold exactly) raise ValueError; complex numbers, bytes, Ellipsis and
// handles raise TypeError ("Object of type bytes is not JSON serializable").
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace base {

nlohmann::json to_json(const Value& v);
// Integers stay int (above int64, a BigInt), other numbers become real;
// objects keep their key order.
Value from_json(const nlohmann::json& j);

// Ordered JSON (keeps key order on output); the form used on the wire.
using ojson = nlohmann::ordered_json;
ojson to_ojson(const Value& v);
Value from_ojson(const ojson& j);

// The JSON value of an integer beyond 64 bits read from JSON text: `digits`
// is its decimal text, '-' and digits, unchecked (a reader has checked it).
ojson json_big_int(std::string_view digits);
// The decimal text of such a value; nothing for any other value.
std::optional<std::string_view> json_big_int_text(const ojson& j);

}  // namespace base
