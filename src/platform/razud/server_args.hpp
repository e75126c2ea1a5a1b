// The arguments of the stand-in's requests: each method's parameters, and
// the checks of their kinds, whose errors name the method and the argument
// ("update() missing required argument: 'key'", "task_end(): tid must be an
// int, not str"). Private to the server core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace platform::razud::server_args {

struct Param {
  const char* name;
  bool required = true;
  base::Value fallback = base::Value();
};

// A request's arguments, one per parameter, in the parameters' order.
using Bound = std::vector<base::Value>;

// The text argument `name` of `method`; a TypeError naming both otherwise.
const std::string& text_arg(std::string_view method, const char* name, const base::Value& v);

// The int argument `name` of `method`, within 64 bits; a TypeError (an
// OverflowError for a larger int) naming both otherwise.
std::int64_t int_arg(std::string_view method, const char* name, const base::Value& v);

// The positional and keyword arguments of `method` in the places of its
// `params` (they move into them), the fallbacks where not given; a
// TypeError as Python words it for too many, unknown, repeated or missing
// ones.
Bound bind(std::string_view method, const std::vector<Param>& params, base::List&& args, base::Dict&& kwargs);

// (key, value) pairs as a list of [key, value] lists; a list of such
// lists (as requests bring them) is taken as it is. `what` names the
// argument in the TypeError or ValueError of anything else.
base::Value pair_list(base::Value&& v, std::string_view what);

}  // namespace platform::razud::server_args
