// Conversion between Value and JSON at the system's edges (MCP, wire protocols).
//
// Lossless for none, bool, int, real, text, list and dict with text keys.
// Tuples and sets become arrays, arrays become nested arrays, and dict keys
// that are not text become their JSON text form as Python's json module does
// (1 -> "1", True -> "true", None -> "null"). Ints up to 2^64 - 1 stay exact
// both ways. Non-finite reals, ints beyond 64 bits (which a JSON number here
// cannot hold exactly) raise ValueError; complex numbers, bytes, Ellipsis and
// handles raise TypeError ("Object of type bytes is not JSON serializable").
#pragma once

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

}  // namespace base
