/*
 * Checks and places the arguments of the server's requests. text_arg and int_arg check one
 * argument's kind and hand it back, with errors that name the method and the argument. bind moves
 * the positional arguments, then the keyword arguments, into one slot per parameter and fills the
 * rest from fallbacks. pair_list turns a sequence of two-item sequences into a list of two-item
 * lists.
 */
#include "platform/razud/server_args.hpp"

#include <utility>

#include "base/errors.hpp"
#include "base/text_head.hpp"
#include "platform/razud/stored.hpp"

namespace platform::razud::server_args {

using base::Value;

const std::string& text_arg(std::string_view method, const char* name, const Value& v) {
  if (!v.is_text()) {
    throw base::TypeError(std::string(method) + "(): " + name + " must be a text, not " +
                          v.type_name());
  }
  return v.as_text();
}

std::int64_t int_arg(std::string_view method, const char* name, const Value& v) {
  // This runs before the is_int check, so an int too large for 64 bits is reported as an
  // OverflowError rather than as a wrong kind.
  if (wire::stored_kind(v) == base::Kind::BigInt) {
    throw base::OverflowError(std::string(method) + "(): " + name + " must be an int within 64 bits, not " +
                              base::text_head(v.repr()));
  }
  if (!v.is_int()) {
    throw base::TypeError(std::string(method) + "(): " + name + " must be an int, not " +
                          v.type_name());
  }
  return v.as_int();
}

// The arguments move into their places.
Bound bind(std::string_view method, const std::vector<Param>& params, base::List&& args,
           base::Dict&& kwargs) {
  const std::string m(method);
  // Checked before anything moves: with 2 params and 3 positionals the message reads "m() takes at
  // most 2 arguments (3 given)", and args is left as it was.
  if (args.size() > params.size()) {
    throw base::TypeError(m + "() takes at most " + std::to_string(params.size()) +
                          " arguments (" + std::to_string(args.size()) + " given)");
  }
  Bound out(params.size());
  // Marks the filled slots, so that a keyword for a slot a positional already filled is refused as
  // a repeat, and only unmarked slots take fallbacks or count as missing.
  std::vector<bool> given(params.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    out[i] = std::move(args[i]);
    given[i] = true;
  }
  for (auto& [k, v] : kwargs) {
    std::size_t i = 0;
    while (i < params.size() && !(k.is_text() && k.as_text() == params[i].name)) ++i;
    if (i == params.size()) {
      throw base::TypeError(m + "() got an unexpected keyword argument " + base::text_head(k.repr()));
    }
    if (given[i]) {
      throw base::TypeError(m + "() got multiple values for argument '" + params[i].name + "'");
    }
    out[i] = std::move(v);
    given[i] = true;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (given[i]) continue;
    if (params[i].required) {
      throw base::TypeError(m + "() missing required argument: '" + params[i].name + "'");
    }
    out[i] = params[i].fallback;
  }
  return out;
}

Value pair_list(Value&& v, std::string_view what) {
  v = wire::opened_pairs(std::move(v));
  if (!v.is_sequence()) {
    throw base::TypeError(std::string(what) + " must be a list of (key, value) pairs, not " +
                          v.type_name());
  }
  bool lists = v.is_list();
  for (auto& p : v.is_list() ? v.as_list() : static_cast<std::vector<Value>&>(v.as_tuple())) {
    p = wire::opened(std::move(p));
    if (!p.is_sequence() || p.items().size() != 2) {
      throw base::ValueError(std::string(what) + ": every item must be a (key, value) pair, not " +
                             base::text_head(p.repr()));
    }
    lists = lists && p.is_list();
  }
  // When the outer sequence and every pair are lists, the value goes back as it is, with no copy;
  // otherwise each pair's two items move into a new list.
  if (lists) return std::move(v);
  base::List out;
  out.reserve(v.items().size());
  for (auto& p : v.is_list() ? v.as_list() : static_cast<std::vector<Value>&>(v.as_tuple())) {
    auto& kv = p.is_list() ? p.as_list() : static_cast<std::vector<Value>&>(p.as_tuple());
    out.push_back(Value(base::List{std::move(kv[0]), std::move(kv[1])}));
  }
  return out;
}

}  // namespace platform::razud::server_args
