// JSON Schema of tool parameters, and the check and conversion of call
// arguments against their declared types.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.hpp"
#include "platform/mcp/descriptions.hpp"
#include "platform/mcp/server.hpp"

namespace platform::mcp {

using ojson = nlohmann::ordered_json;

// The schema of one declared type ({} for Any).
ojson type_schema(Type t);

// The tool's inputSchema: an object with one property per parameter (type,
// description, default; a default of none also admits null), the parameters
// without default as "required", and no other properties.
ojson input_schema(const std::vector<Param>& params, const ToolDoc* doc);

// What is wrong with `j` as a value of type `t` ("must be an array of
// strings, not string"), or the empty text when it fits. An integer beyond
// 64 bits (an integral real included) fits Integer and ListInt only with
// `big_ints` ("must be an integer within the 64-bit range" otherwise), and
// Real and ListReal, without it, only within the range of a double.
std::string check_type(Type t, const ojson& j, bool big_ints = false);

// A value of type `t` in words, as a text asking for one says it ("a
// string", "an array of strings"; "a value" for Any).
std::string expected_value(Type t);

// The Value a tool receives for a checked argument: integers stay int (a
// BigInt beyond 64 bits), reals stay real, except that Integer and ListInt
// turn integral reals into ints. ValueError with Python's text for an integer
// of more digits than the limit of base/int_text.hpp.
base::Value convert_argument(Type t, const ojson& j);

}  // namespace platform::mcp
