/*
 * Turns declared parameter types into JSON Schema fragments and a tool's object inputSchema,
 * checks a JSON argument against its declared type, and converts a checked argument into a
 * base::Value. check_type sorts each scalar through fits_scalar and fits_integer into fits, wrong
 * kind or out of range, and builds its message from expected() and json_kind(). List types apply
 * the same test to each item. Integers beyond 64 bits, as the message reader keeps them, count as
 * integers, and so do integral doubles; convert_argument turns the latter into ints for Integer
 * and ListInt.
 */
#include "platform/mcp/schema.hpp"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace platform::mcp {

namespace {

// 2^63 is exactly representable, so a double fits int64 when -2^63 <= d < 2^63;
// 9223372036854775807.0 rounds to 2^63 and is refused.
constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

bool integral_float(const ojson& j) {
  if (!j.is_number_float()) return false;
  const double d = j.get<double>();
  // 3.0 passes and 1.5 fails; NaN and infinities fail isfinite, so they never count as integers.
  return std::isfinite(d) && d == std::trunc(d);
}

bool float_in_int64_range(double d) { return d >= -kInt64Bound && d < kInt64Bound; }

// An integer beyond 64 bits, as the message reader keeps it.
bool big_integer(const ojson& j) { return base::json_big_int_text(j).has_value(); }

// Such an integer beyond the range of a double (which has 309 digits).
bool beyond_doubles(const ojson& j) {
  const auto text = base::json_big_int_text(j);
  if (!text) return false;
  // The sign is not counted. More than 309 digits is beyond a double without parsing; for 309
  // digits above the largest double, strtod overflows to infinity.
  const std::size_t digits = text->size() - (text->starts_with('-') ? 1 : 0);
  return digits > 309 || !std::isfinite(std::strtod(std::string(*text).c_str(), nullptr));
}

// The JSON kind of a value as a schema names it.
const char* json_kind(const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "boolean";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "integer";
    case ojson::value_t::number_float: return integral_float(j) ? "integer" : "number";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    // Binary values that are not big-integer text have no schema kind.
    case ojson::value_t::binary: return big_integer(j) ? "integer" : "value";
    default: return "value";
  }
}

enum class Fit { Yes, No, OutOfRange };

Fit fits_integer(const ojson& j, bool big_ints) {
  // is_number_integer is also true for unsigned values, so only signed ones, which always fit
  // int64, pass here.
  if (j.is_number_integer() && !j.is_number_unsigned()) return Fit::Yes;
  // With big_ints any size fits; without it, a too-large integer is out of range rather than the
  // wrong kind, so the message names the range.
  const Fit beyond = big_ints ? Fit::Yes : Fit::OutOfRange;
  // Example: 9223372036854775808 (2^63) is unsigned and exceeds INT64_MAX, so it is beyond.
  if (j.is_number_unsigned())
    return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? Fit::Yes
               : beyond;
  if (big_integer(j)) return beyond;
  // 3.0 fits and 1e19 is beyond; a non-integral float, or any other kind, is No.
  if (integral_float(j)) return float_in_int64_range(j.get<double>()) ? Fit::Yes : beyond;
  return Fit::No;
}

Fit fits_scalar(Type item, const ojson& j, bool big_ints) {
  switch (item) {
    case Type::Text: return j.is_string() ? Fit::Yes : Fit::No;
    case Type::Real:
      // Any JSON number, integers included; a big integer fits unless it exceeds a double and
      // big_ints is off.
      if (j.is_number()) return Fit::Yes;
      if (!big_integer(j)) return Fit::No;
      return big_ints || !beyond_doubles(j) ? Fit::Yes : Fit::OutOfRange;
    case Type::Integer: return fits_integer(j, big_ints);
    // check_type passes only Text, Real and Integer here, as item types too.
    default: return Fit::Yes;
  }
}

const char* expected(Type t) {
  switch (t) {
    case Type::Any: return "any value";
    case Type::Text: return "a string";
    case Type::Integer: return "an integer";
    case Type::Real: return "a number";
    case Type::Bool: return "a boolean";
    case Type::ListText: return "an array of strings";
    case Type::ListReal: return "an array of numbers";
    case Type::ListInt: return "an array of integers";
    case Type::List: return "an array";
    case Type::Dict: return "an object";
  }
  // Reached only for a value outside the enumerators.
  return "a value";
}

// The item type of a typed list, or Any.
Type item_type(Type t) {
  switch (t) {
    case Type::ListText: return Type::Text;
    case Type::ListReal: return Type::Real;
    case Type::ListInt: return Type::Integer;
    default: return Type::Any;
  }
}

// The integer a finite integral double is (Python's int(d)).
base::Value integer_of_real(double d) {
  if (float_in_int64_range(d)) return base::Value(static_cast<std::int64_t>(d));
  // |d| = m * 2^exp with m in [0.5, 1): its 53 bits, shifted into place.
  int exp = 0;
  // |d| = m * 2^exp with m in [0.5, 1), so m * 2^53 is the exact 53-bit integer mantissa.
  const double m = std::frexp(std::fabs(d), &exp);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  const int shift = exp - 53;  // at least 11, as |d| >= 2^63
  // Limbs are 32 bits, least significant first: shift / 32 whole zero limbs, then the mantissa
  // shifted by the rest in 128 bits, so 53 + 31 bits never overflow.
  std::vector<std::uint32_t> limbs(static_cast<std::size_t>(shift / 32), 0);
  // Example: d = 2^64 gives m = 0.5, exp = 65, mantissa 2^52, shift 12, no zero limbs, x = 2^64,
  // limbs [0, 0, 1].
  for (auto x = static_cast<unsigned __int128>(mantissa) << (shift % 32); x != 0; x >>= 32) {
    limbs.push_back(static_cast<std::uint32_t>(x));
  }
  return base::BigInt::from_magnitude(d < 0, std::move(limbs));
}

// A checked integer argument: an int, a BigInt beyond 64 bits.
base::Value integer_of(const ojson& j) {
  // Precondition: check_type has accepted the float, so it is finite and integral.
  if (j.is_number_float()) return integer_of_real(j.get<double>());
  return base::from_ojson(j);
}

}  // namespace

// Any reads "a value" here, not "any value" as in check_type's messages.
std::string expected_value(Type t) { return t == Type::Any ? "a value" : expected(t); }

ojson type_schema(Type t) {
  auto array_of = [](const char* item) {
    return ojson{{"type", "array"}, {"items", {{"type", item}}}};
  };
  switch (t) {
    // The empty schema admits every value, null included.
    case Type::Any: return ojson::object();
    case Type::Text: return {{"type", "string"}};
    case Type::Integer: return {{"type", "integer"}};
    case Type::Real: return {{"type", "number"}};
    case Type::Bool: return {{"type", "boolean"}};
    case Type::ListText: return array_of("string");
    case Type::ListReal: return array_of("number");
    case Type::ListInt: return array_of("integer");
    case Type::List: return {{"type", "array"}};
    case Type::Dict: return {{"type", "object"}};
  }
  return ojson::object();
}

ojson input_schema(const std::vector<Param>& params, const ToolDoc* doc) {
  ojson schema = {{"type", "object"}};
  if (params.empty()) {
    // With no parameters the schema still forbids every property, without a "properties" key.
    schema["additionalProperties"] = false;
    return schema;
  }
  ojson properties = ojson::object();
  ojson required = ojson::array();
  for (const auto& p : params) {
    ojson prop = type_schema(p.type);
    // Any is left alone, since its empty schema already admits null.
    if (p.default_value && p.default_value->is_none() && p.type != Type::Any)
      prop = {{"anyOf", ojson::array({prop, {{"type", "null"}}})}};
    std::string text = p.description;
    if (doc) {
      // A non-empty description-file text wins over the parameter's own description.
      if (auto it = doc->parameters.find(p.name); it != doc->parameters.end() && !it->second.empty())
        text = it->second;
    }
    if (!text.empty()) prop["description"] = text;
    // A parameter with a default is optional and shows that default; the others are required.
    if (p.default_value)
      prop["default"] = base::to_ojson(*p.default_value);
    else
      required.push_back(p.name);
    properties[p.name] = std::move(prop);
  }
  schema["properties"] = std::move(properties);
  // "required" is left out when every parameter has a default.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

std::string check_type(Type t, const ojson& j, bool big_ints) {
  auto wrong = [&] { return std::string("must be ") + expected(t) + ", not " + json_kind(j); };
  // The range a tool of 64-bit integers and doubles takes.
  const char* kind_range = t == Type::Real || t == Type::ListReal ? "the range of a double" : "the 64-bit range";
  auto range = [&] { return std::string("must be ") + expected(t) + " within " + kind_range; };
  switch (t) {
    case Type::Any: return {};
    case Type::Bool: return j.is_boolean() ? std::string() : wrong();
    case Type::List: return j.is_array() ? std::string() : wrong();
    case Type::Dict: return j.is_object() ? std::string() : wrong();
    case Type::Text:
    case Type::Real:
    case Type::Integer:
      switch (fits_scalar(t, j, big_ints)) {
        case Fit::Yes: return {};
        case Fit::No: return wrong();
        case Fit::OutOfRange: return range();
      }
      // Unreachable for the three Fit values.
      return {};
    case Type::ListText:
    case Type::ListReal:
    case Type::ListInt: {
      if (!j.is_array()) return wrong();
      const Type item = item_type(t);
      // Stops at the first bad item, numbered from 0: ["a", 2] as ListText gives "must be an array
      // of strings (item 1 is integer)".
      for (std::size_t i = 0; i < j.size(); ++i) {
        switch (fits_scalar(item, j[i], big_ints)) {
          case Fit::Yes: break;
          case Fit::No:
            return std::string("must be ") + expected(t) + " (item " + std::to_string(i) + " is " +
                   json_kind(j[i]) + ")";
          case Fit::OutOfRange:
            return std::string("must be ") + expected(t) + " (item " + std::to_string(i) +
                   " is outside " + kind_range + ")";
        }
      }
      return {};
    }
  }
  return {};
}

base::Value convert_argument(Type t, const ojson& j) {
  // Null goes through from_ojson, so a default of none can reach the tool as null.
  if (t == Type::Integer && !j.is_null()) return integer_of(j);
  if (t == Type::ListInt && j.is_array()) {
    base::List items;
    items.reserve(j.size());
    // Each item is converted alone, so integral reals in the list become ints.
    for (const auto& x : j) items.push_back(integer_of(x));
    return base::Value(std::move(items));
  }
  return base::from_ojson(j);
}

}  // namespace platform::mcp
